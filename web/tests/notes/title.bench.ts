// How long a title takes on large notes. The 1 MB notes are exactly 2^20 ASCII characters, so
// the mean time per run is the time per MB.
import { bench, describe } from 'vitest';

import { exportFileName, titleFromMarkdown } from '$lib/notes/title';

const MB = 1 << 20;

function fill(parts: string[]): string {
	let text = '';
	for (let i = 0; text.length < MB; i++) text += parts[i % parts.length];
	return text.slice(0, MB);
}

const paragraph =
	'Local-first notes keep working offline, and every device merges its edits when it meets ' +
	'the others again. This line is long enough to wrap a few times in the editor.\n\n';

// A common note: a paragraph first, then lists and headings further down.
const note = fill([
	paragraph,
	'- first item\n- second item with `code`\n  - nested item\n\n',
	'## A section heading\n\n',
	paragraph,
	'1. numbered\n2) numbered again\n> a quote\n\n',
	'### A smaller heading ###\n\n'
]);

// The whole note on one line: the fallback has to strip markers from all of it.
const oneLine = fill(['- ', paragraph.replace(/\n/g, ' ')]);

// Blank lines until the very end, so every line is looked at.
const blankThenText = ' \t\r\n'.repeat(MB / 4 - 2) + '# end\n';

const adversarial = '# a' + ' '.repeat(10000) + 'b';

describe('titleFromMarkdown', () => {
	bench('1 MB note, paragraph first, headings after line 5', () => {
		titleFromMarkdown(note);
	});
	bench('1 MB note on one line (list item)', () => {
		titleFromMarkdown(oneLine);
	});
	bench('1 MB of blank lines, then a heading', () => {
		titleFromMarkdown(blankThenText);
	});
	bench('"# a", 10,000 blanks, "b"', () => {
		titleFromMarkdown(adversarial);
	});
});

// As long as a title from titleFromMarkdown gets, with characters to replace.
const longTitle = 'Plan: 2024/25 \t '.repeat(8).slice(0, 120);

describe('exportFileName', () => {
	bench('120-character title', () => {
		exportFileName(longTitle);
	});
	bench('1 MB title', () => {
		exportFileName(oneLine);
	});
});
