// NotePreview mounted with inputs the test changes from outside, as the note page would, or
// mounted anew on a note at a reading line, as a switch to the preview does.
import { flushSync, mount, tick, unmount } from 'svelte';
import { NotePreview, renderMarkdown } from '$lib/markdown';
import { renderMarkdownWhole } from '$lib/markdown/render';

type Inputs = {
	content?: string;
	prerendered?: string;
	title?: string;
	bodyFont?: string;
	headingFont?: string;
};

const inputs: Inputs = $state({ content: '', title: 'Note title' });
const ready: HTMLElement[] = [];

let preview = mount(NotePreview, {
	target: document.getElementById('pane')!,
	props: {
		get content() {
			return inputs.content;
		},
		get prerendered() {
			return inputs.prerendered;
		},
		get title() {
			return inputs.title;
		},
		get bodyFont() {
			return inputs.bodyFont;
		},
		get headingFont() {
			return inputs.headingFont;
		},
		onReady: (pane: HTMLElement) => ready.push(pane)
	}
});

Object.assign(window, {
	previewReady: ready,
	shownHtml: () => inputs.prerendered ?? renderMarkdown(inputs.content ?? ''),
	wholeHtml: (text: string) => renderMarkdownWhole(text),
	async setInputs(next: Inputs) {
		Object.assign(inputs, next);
		await tick();
		// The title bar follows one microtask after the markup changes.
		await new Promise((resolve) => setTimeout(resolve));
	},
	/** Answers which runs hold their blocks once mounted, before the page has had a turn. */
	async showAnew(content: string, readingLine: number) {
		await unmount(preview);
		inputs.content = content;
		inputs.prerendered = undefined;
		preview = mount(NotePreview, {
			target: document.getElementById('pane')!,
			props: { content, readingLine }
		});
		flushSync();
		const runs = [...document.querySelectorAll<HTMLElement>('.preview article > .preview-group')];
		return runs.map((run) => run.style.height === '');
	}
});
