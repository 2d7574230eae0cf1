// The timed part of the Markdown bench. It runs in the page, so the browser's own JavaScript
// engine and HTML parser (which the sanitiser works in) do the work; the driver only starts it
// and prints what it returns.
import type { Token } from 'markdown-it';
import { mount, unmount } from 'svelte';

import NotePreview from '$lib/markdown/NotePreview.svelte';
import { spaceMarkers, spaceMarkersWhole } from '$lib/markdown/definition-markers';
import {
	markdownRenderer,
	renderMarkdown,
	renderMarkdownTrusted,
	renderMarkdownWhole
} from '$lib/markdown/render';
import type { BenchResult, Figure } from '../notes/page';

const MB = 1 << 20;
const ROUNDS = 7;
// Mounting and laying out the whole rendered note takes seconds: fewer rounds of it.
const MOUNT_ROUNDS = 5;

// A long note with every kind of block the renderer handles, fences and code included, so the
// pre-pass has its fence scan to do and the highlighter its grammars; a footnote every hundredth
// section, as long notes have a few, not thousands. Each variant has words of its own, so no
// chunk of one is a chunk of another.
export function longNote(size: number, variant = 0): string {
	const words = 'local first notes sync offline merge folder draft review plan idea list'.split(
		' '
	);
	const own = variant < words.length ? '' : String(variant);
	const w = (i: number, k: number): string =>
		words[(i * 7 + k * 3 + variant) % words.length] + own;
	const sections: string[] = [];
	let length = 0;
	for (let i = 0; length < size; i++) {
		const section = [
			`Part ${i}`,
			`## Section ${i} about ${w(i, 1)}`,
			'',
			Array.from({ length: 40 }, (_, k) => w(i, k)).join(' ') +
				` with **${w(i, 2)}**, _${w(i, 3)}_, \`${w(i, 4)}\`, ==${w(i, 5)}==${i % 100 ? '' : `, a note[^n${i}]`}` +
				` and a link to https://example.com/${w(i, 6)} (c) -- "done"...`,
			'',
			`- [ ] ${w(i, 7)} the ${w(i, 8)}`,
			`- [x] ${w(i, 9)} before ${w(i, 10)}`,
			`- ${w(i, 11)} :smile:`,
			'',
			`${w(i, 12)}`,
			`:${w(i, 13)} and ${w(i, 14)}`,
			'',
			`> ${w(i, 15)} ~~${w(i, 16)}~~ H~2~O x^2^`,
			'',
			i % 2 ? '```ts' : '```python',
			i % 2
				? `const ${w(i, 17)}: number = ${i}; // ${w(i, 18)}\nexport function f(a: string) { return a + "${w(i, 19)}"; }`
				: `def ${w(i, 17)}(x):\n    # ${w(i, 18)}\n    return x * ${i}`,
			'```',
			'',
			`| ${w(i, 20)} | ${w(i, 21)} |`,
			'|---|---|',
			`| ${i} | ${w(i, 22)} |`,
			'',
			`![${w(i, 23)}](img/${i}.png){data-dark=img/${i}-dark.png}`,
			'',
			i % 100 ? '' : `[^n${i}]: ${w(i, 24)} ${w(i, 25)}.\n`
		].join('\n');
		sections.push(section);
		length += section.length + 1;
	}
	return sections.join('\n').slice(0, size);
}

/**
 * `prepare` runs untimed before each round and hands `work` what it needs; the page gets a turn
 * between rounds, so a preview mounted in one is gone before the next.
 */
async function time<T>(
	name: string,
	work: (input: T) => unknown | Promise<unknown>,
	prepare?: (round: number) => T,
	count = ROUNDS
): Promise<Figure> {
	const rounds: number[] = [];
	for (let r = 0; r < count; r++) {
		const input = prepare?.(r) as T;
		const start = performance.now();
		await work(input);
		rounds.push(performance.now() - start);
		await new Promise((resolve) => setTimeout(resolve, 0));
	}
	return { name, rounds };
}

/** One character typed into the middle of the note, at a different place each round. */
function edited(note: string, round: number): string {
	const at = Math.floor((note.length * (round + 1)) / (ROUNDS + 2));
	return `${note.slice(0, at)}x${note.slice(at)}`;
}

const frame = (): Promise<void> => new Promise((resolve) => requestAnimationFrame(() => resolve()));

/**
 * A switch to the preview as the note page makes it: a new NotePreview mounted on the note, its
 * markup inserted, until the frame after the one that draws it (what the browser lays out only
 * when it comes into view is left out, as it is of the switch). The previous way passes the
 * whole rendering as ready HTML.
 */
async function showPreview(props: {
	content?: string;
	prerendered?: string;
	readingLine?: number;
}): Promise<void> {
	const target = document.createElement('div');
	target.style.cssText = 'position: fixed; inset: 0; width: 1000px; height: 800px';
	document.body.append(target);
	const preview = mount(NotePreview, { target, props });
	await frame();
	await frame();
	queueMicrotask(() => {
		void unmount(preview);
		target.remove();
	});
}

async function runMarkdownBench(): Promise<BenchResult> {
	const note = longNote(MB);
	const html = renderMarkdown(note);
	const notes = [
		`note: ${note.length} characters, ${note.split('\n').length} lines; ` +
			`sanitised HTML ${(html.length / MB).toFixed(2)} MB`
	];
	// Cold: a note of other words each round, so nothing of it has been rendered before.
	const variants = (round: number): string => longNote(MB, round + 1);
	let unseen = 100;
	const fresh = (): string => longNote(MB, unseen++);
	const middle = Math.floor(note.split('\n').length / 2);
	const figures = [
		await time('renderMarkdown, 1 MB note, cold', (text: string) => renderMarkdown(text), variants),
		await time('  previous (whole text)', (text: string) => renderMarkdownWhole(text), variants),
		await time('  pre-pass and block parse', () => spaceMarkers(markdownRenderer, note)),
		await time('    previous (block parse twice)', () => {
			const tokens: Token[] = [];
			const text = spaceMarkersWhole(markdownRenderer, note);
			markdownRenderer.block.parse(text, markdownRenderer, {}, tokens);
		}),
		await time('  renderMarkdownTrusted (no sanitiser)', () => renderMarkdownTrusted(note)),
		await time(
			'one character typed, re-render',
			(text: string) => renderMarkdown(text),
			(round) => {
				renderMarkdown(note);
				return edited(note, round);
			}
		),
		await time(
			'  previous (whole text)',
			(text: string) => renderMarkdownWhole(text),
			(round) => edited(note, round)
		),
		await time(
			'same text again',
			() => renderMarkdown(note),
			() => renderMarkdown(note)
		),
		await time('  previous (whole text)', () => renderMarkdownWhole(note)),
		await time(
			'switch to preview (mount, lay out)',
			() => showPreview({ content: note }),
			() => renderMarkdown(note),
			MOUNT_ROUNDS
		),
		await time(
			'  previous (whole text)',
			() => showPreview({ prerendered: renderMarkdownWhole(note) }),
			undefined,
			MOUNT_ROUNDS
		),
		await time(
			'switch to preview, cold',
			(text: string) => showPreview({ content: text }),
			fresh,
			MOUNT_ROUNDS
		),
		await time(
			'  at the middle of the note',
			(text: string) => showPreview({ content: text, readingLine: middle }),
			fresh,
			MOUNT_ROUNDS
		),
		await time(
			'  previous (whole rendering first)',
			(text: string) => showPreview({ prerendered: renderMarkdown(text) }),
			fresh,
			MOUNT_ROUNDS
		)
	];
	return { figures, notes };
}

declare global {
	interface Window {
		runMarkdownBench: () => Promise<BenchResult>;
	}
}
window.runMarkdownBench = runMarkdownBench;
