// The timed part of the Markdown bench. It runs in the page, so the browser's own JavaScript
// engine and HTML parser (which the sanitiser works in) do the work; the driver only starts it
// and prints what it returns.
import {
	normalizeDefinitionMarkers,
	renderMarkdown,
	renderMarkdownTrusted
} from '$lib/markdown/render';
import type { BenchResult, Figure } from '../notes/page';

const MB = 1 << 20;
const ROUNDS = 11;

// A long note with every kind of block the renderer handles, fences and code included, so the
// pre-pass has its fence scan to do and the highlighter its grammars; a footnote every hundredth
// section, as long notes have a few, not thousands.
function longNote(size: number): string {
	const words = 'local first notes sync offline merge folder draft review plan idea list'.split(
		' '
	);
	const w = (i: number, k: number): string => words[(i * 7 + k * 3) % words.length];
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

function time(name: string, work: () => unknown): Figure {
	const rounds: number[] = [];
	for (let r = 0; r < ROUNDS; r++) {
		const start = performance.now();
		work();
		rounds.push(performance.now() - start);
	}
	return { name, rounds };
}

async function runMarkdownBench(): Promise<BenchResult> {
	const note = longNote(MB);
	const html = renderMarkdown(note);
	const notes = [
		`note: ${note.length} characters, ${note.split('\n').length} lines; ` +
			`sanitised HTML ${(html.length / MB).toFixed(2)} MB`
	];
	const figures = [
		time('renderMarkdown, 1 MB note', () => renderMarkdown(note)),
		time('  pre-pass alone', () => normalizeDefinitionMarkers(note)),
		time('  renderMarkdownTrusted (no sanitiser)', () => renderMarkdownTrusted(note))
	];
	return { figures, notes };
}

declare global {
	interface Window {
		runMarkdownBench: () => Promise<BenchResult>;
	}
}
window.runMarkdownBench = runMarkdownBench;
