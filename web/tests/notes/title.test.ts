// Note titles and export file names. The title scan is checked against the same rule written
// with plain regular expressions (too slow on long runs of white space to ship, but easy to
// read), on many random texts, then on the cases that matter by name.
import { describe, expect, it } from 'vitest';

import { exportFileName, titleFromMarkdown } from '$lib/notes/title';

const HEADING = /^\s{0,3}(#{1,6})\s+(.+?)\s*#*\s*$/;

function referenceStrip(line: string): string {
	return line
		.replace(/^\s{0,3}#{1,6}\s+/, '')
		.replace(/\s+#+\s*$/, '')
		.replace(/^\s{0,3}>\s?/, '')
		.replace(/^\s{0,3}(?:[-*+]|\d+[.)])\s+/, '')
		.trim();
}

type Branch = 'heading' | 'line' | 'untitled';

function referenceTitle(text: string): { title: string; branch: Branch } {
	const lines = text.split('\n');
	let best: { level: number; title: string } | null = null;
	for (const line of lines.slice(0, 5)) {
		const match = HEADING.exec(line);
		if (!match) continue;
		const title = referenceStrip(line);
		if (title === '') continue;
		if (best === null || match[1].length < best.level) best = { level: match[1].length, title };
	}
	if (best !== null) return { title: best.title.slice(0, 120), branch: 'heading' };
	const first = lines.find((line) => line.trim() !== '');
	if (first === undefined) return { title: 'Untitled', branch: 'untitled' };
	return { title: referenceStrip(first.trim()).slice(0, 120), branch: 'line' };
}

// A small seeded generator (mulberry32) so that a failing input can be reproduced.
function random(seed: number): () => number {
	let a = seed >>> 0;
	return () => {
		a = (a + 0x6d2b79f5) >>> 0;
		let t = a;
		t = Math.imul(t ^ (t >>> 15), t | 1);
		t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
		return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
	};
}

function pick<T>(next: () => number, items: readonly T[]): T {
	return items[Math.floor(next() * items.length)];
}

// "#", blanks and line feeds twice, for more headings; a lone high surrogate, a line separator
// (white space that "." refuses) and a no-break space (white space beyond ASCII).
const SYMBOLS = [
	'#',
	'#',
	' ',
	' ',
	'\t',
	'\n',
	'\n',
	'\r',
	'>',
	'-',
	'*',
	'+',
	'1',
	'.',
	')',
	'a',
	'é',
	'😀',
	'\ud83d',
	'\u2028',
	'\u00a0'
];

const FRAGMENTS = [
	'# ',
	'## ',
	'### ',
	'###### ',
	'####### ',
	'#',
	' #',
	' ##',
	'   ',
	'    ',
	'\t',
	'> ',
	'>',
	'- ',
	'* ',
	'1. ',
	'12) ',
	'[ ] ',
	'word',
	'b',
	'\r',
	'\u2028',
	'😀'
];

function randomText(next: () => number): string {
	const length = Math.floor(next() * 41);
	let text = '';
	for (let i = 0; i < length; i++) text += pick(next, SYMBOLS);
	return text;
}

// Texts of a few short lines built from markers, so several headings meet in one text.
function randomLines(next: () => number): string {
	const lines: string[] = [];
	const count = 1 + Math.floor(next() * 8);
	for (let i = 0; i < count; i++) {
		let line = '';
		const parts = Math.floor(next() * 5);
		for (let j = 0; j < parts; j++) line += pick(next, FRAGMENTS);
		lines.push(line);
	}
	return lines.join('\n');
}

describe('titleFromMarkdown against the regular-expression rule', () => {
	it.each([
		['random characters', randomText, 0x7a11, 20000],
		['random marker lines', randomLines, 0x5eed, 20000]
	] as const)('agrees on %s', (_name, make, seed, count) => {
		const next = random(seed);
		const seen: Record<Branch, number> = { heading: 0, line: 0, untitled: 0 };
		for (let i = 0; i < count; i++) {
			const text = make(next);
			const expected = referenceTitle(text);
			seen[expected.branch]++;
			if (titleFromMarkdown(text) !== expected.title) {
				// Shown escaped, since most of these texts are white space.
				expect({ text, title: titleFromMarkdown(text) }).toEqual({ text, title: expected.title });
			}
		}
		// Every branch of the rule was exercised often enough to mean something.
		expect(seen.heading).toBeGreaterThan(count / 20);
		expect(seen.line).toBeGreaterThan(count / 20);
		expect(seen.untitled).toBeGreaterThan(0);
	});

	it('agrees on every UTF-16 code unit around the heading marks', () => {
		for (let c = 0; c < 0x10000; c++) {
			const ch = String.fromCharCode(c);
			for (const text of [`#${ch}x`, `# x${ch}#`, `${ch}# x`, `- x\n# x${ch}y`]) {
				const expected = referenceTitle(text).title;
				if (titleFromMarkdown(text) !== expected) {
					expect({ code: c, text, title: titleFromMarkdown(text) }).toEqual({
						code: c,
						text,
						title: expected
					});
				}
			}
		}
	});
});

describe('titleFromMarkdown', () => {
	it('returns at once on long runs of white space', () => {
		const blanks = ' '.repeat(10000);
		expect(titleFromMarkdown(`# a${blanks}b`)).toBe('a' + ' '.repeat(119));
		expect(titleFromMarkdown(`intro\n## a${blanks}b\n# c${blanks}#${blanks}`)).toBe('c');
		expect(titleFromMarkdown(`a${blanks}x`)).toBe('a' + ' '.repeat(119));
		expect(titleFromMarkdown(`${'\n'.repeat(10000)}#${blanks}x${'\t'.repeat(10000)}`)).toBe('x');
	});

	it.each([
		['level 1 wins over an earlier level 2', '## Two\n# One', 'One'],
		['level 1 wins over a later level 2', '# One\n## Two', 'One'],
		['level 2 wins over level 3', '### Three\n## Two', 'Two'],
		['the first of two level-1 headings', 'Intro\n# First\n# Second', 'First'],
		['a heading on the sixth line is no heading', 'Plain\n\n\n\n\n# Sixth', 'Plain'],
		['blank lines count among the five', '\n\n\n\n\n# Sixth\n## Seventh', 'Sixth'],
		['marks without a blank make no heading', '#Tag\n', '#Tag'],
		['seven marks make no heading', '####### Seven\nText', '####### Seven'],
		['a heading indented by four spaces is left out', '    # Deep\n## Two', 'Two'],
		['an indented heading as first line loses its marks', '    # Deep\nText', 'Deep'],
		['a closing run of marks is dropped', '#  Title  ##  ', 'Title'],
		['a carriage return ends the line as white space', '# Title\r\nBody', 'Title'],
		['a carriage return inside the text makes no heading', '# a\rb\n## c', 'c'],
		['a heading empty after stripping is skipped', '# >\n## Real', 'Real'],
		['a heading loses the item number after its marks', '## 1. Item', 'Item'],
		['a task-list line keeps its box brackets', '- [ ] Buy milk', '[ ] Buy milk'],
		['a numbered item with ")" loses its number', '12) Twelfth', 'Twelfth'],
		['only one quote marker goes', '> > Quoted twice', '> Quoted twice'],
		['a bare quote marker gives an empty title', '\n>\nNext line', ''],
		['the first non-blank line is trimmed first', ' \t \n   Indented line  \n', 'Indented line'],
		['an empty text', '', 'Untitled'],
		['only blank lines', ' \n\t\n\r\n\u00a0\n', 'Untitled'],
		['a long first line is cut', 'x'.repeat(200), 'x'.repeat(120)],
		['a long heading is cut', `# ${'y'.repeat(200)}`, 'y'.repeat(120)]
	])('%s', (_name, text, title) => {
		expect(titleFromMarkdown(text)).toBe(title);
	});

	// The emoji takes two code units; the cut at 120 never keeps only the first.
	it.each([
		[118, 'a'.repeat(118) + '😀'],
		[119, 'a'.repeat(119)],
		[120, 'a'.repeat(120)]
	])('an emoji at code unit %i is kept whole or dropped', (at, title) => {
		const text = 'a'.repeat(at) + '😀' + 'b'.repeat(20);
		expect(titleFromMarkdown(text)).toBe(title);
		expect(titleFromMarkdown(`# ${text} #`)).toBe(title);
	});

	it('keeps a lone high surrogate that the cut does not separate from its partner', () => {
		expect(titleFromMarkdown('a'.repeat(119) + '\ud83dbbb')).toBe('a'.repeat(119) + '\ud83d');
	});
});

describe('exportFileName', () => {
	it.each([
		['colons and slashes', 'Plan: 2024/25', 'Plan- 2024-25'],
		['every refused character', 'a\\b*c?d"e<f>g|h', 'a-b-c-d-e-f-g-h'],
		['a tab', 'one\ttwo', 'one two'],
		['a run of mixed white space', 'one \t\r\n\u00a0 two', 'one two'],
		['trimmed ends', '  \tTitle \n', 'Title'],
		['only a slash', '/', '-'],
		['an empty title', '', 'note'],
		['a blank title', ' \t\n ', 'note'],
		['a long title', 'n'.repeat(100), 'n'.repeat(80)],
		['a cut after trimming may end in a blank', `  ${'n'.repeat(79)}  tail`, `${'n'.repeat(79)} `],
		['an emoji ending at the cut', 'n'.repeat(78) + '😀tail', 'n'.repeat(78) + '😀'],
		['an emoji across the cut', 'n'.repeat(79) + '😀tail', 'n'.repeat(79)],
		['an emoji after the cut', 'n'.repeat(80) + '😀tail', 'n'.repeat(80)]
	])('%s', (_name, title, stem) => {
		expect(exportFileName(title)).toBe(stem);
	});
});
