// NotePreview mounted with inputs the test changes from outside, as the note page would.
import { mount, tick } from 'svelte';
import { NotePreview, renderMarkdown } from '$lib/markdown';

type Inputs = {
	content?: string;
	prerendered?: string;
	title?: string;
	bodyFont?: string;
	headingFont?: string;
};

const inputs: Inputs = $state({ content: '', title: 'Note title' });
const ready: HTMLElement[] = [];

mount(NotePreview, {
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
	async setInputs(next: Inputs) {
		Object.assign(inputs, next);
		await tick();
		// The title bar follows one microtask after the markup changes.
		await new Promise((resolve) => setTimeout(resolve));
	}
});
