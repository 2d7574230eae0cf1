// The title taken from the head of the shared text is the title of the whole text.
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';

import { titleFromMarkdown } from '$lib/notes';
import { textHead, noteTitle } from '../../src/lib/note-page/text-head';

const long = 'x'.repeat(5000);

const cases: [string, string][] = [
	['empty', ''],
	['a heading on the first line', '# Plan\nmore\nand more\n'],
	['the fewest marks among five lines', '### c\n## b\n\n\n# a\n# late'],
	['a heading on line six does not count', 'first\n\n\n\n\n# six'],
	['blank lines, then text far down', '\n \n\t\n\u3000\n\u00a0\n\n\n\n  body text\nrest'],
	['only white space of every kind', ' \u2028\u2029\u202f\u205f\ufeff\u1680\n\u2003\n\n\n\n\n'],
	['no line break at all', 'just one line'],
	['a very long first line', `${long}\nsecond`],
	['markers stripped', '> - [ ] quoted task\n'],
	['carriage returns stay in the line', '# Title\r\nbody\r\n']
];

function sharedText(content: string): Y.Text {
	const text = new Y.Doc().getText('content');
	// Several items and a deletion, as typing leaves them.
	const cut = Math.floor(content.length / 3);
	text.insert(0, content.slice(cut));
	text.insert(0, 'junk');
	text.insert(4, content.slice(0, cut));
	text.delete(0, 4);
	return text;
}

describe('textHead', () => {
	it.each(cases)('%s', (_, content) => {
		const text = sharedText(content);
		expect(text.toString()).toBe(content);
		expect(noteTitle(text)).toBe(titleFromMarkdown(content));
	});

	it('stops early on a long note', () => {
		const text = sharedText('# Big\n' + 'line\n'.repeat(100_000));
		expect(textHead(text).length).toBeLessThan(100);
	});
});
