import * as Y from 'yjs';
import { describe, expect, it } from 'vitest';

import { applyTextChange, insertAnswer, planInsertion } from '$lib/assist/insertion';

describe('planInsertion', () => {
	it.each([
		[
			'append after text without a line feed',
			'note',
			'A',
			'append',
			0,
			0,
			{ from: 4, to: 4, insert: '\n\nA' }
		],
		[
			'append after one line feed',
			'note\n',
			'A',
			'append',
			0,
			0,
			{ from: 5, to: 5, insert: '\nA' }
		],
		[
			'append after two line feeds',
			'note\n\n',
			'A',
			'append',
			0,
			0,
			{ from: 6, to: 6, insert: 'A' }
		],
		['append to an empty note', '', 'A\r\n\r\n\n', 'append', 0, 0, { from: 0, to: 0, insert: 'A' }],
		[
			'a two-line answer mid-line',
			'abcd',
			'x\ny',
			'cursor',
			2,
			2,
			{ from: 2, to: 2, insert: '\nx\ny' }
		],
		[
			'a one-line answer mid-line',
			'abcd',
			'x\n\n',
			'cursor',
			2,
			2,
			{ from: 2, to: 2, insert: 'x' }
		],
		[
			'a two-line answer at a line start',
			'ab\ncd',
			'x\ny',
			'cursor',
			3,
			3,
			{ from: 3, to: 3, insert: 'x\ny' }
		],
		['a caret beyond the end', 'ab', 'x', 'cursor', 9, 9, { from: 2, to: 2, insert: 'x' }],
		[
			'an unknown mode is the caret',
			'abcd',
			'x\ny',
			'new-note',
			0,
			0,
			{ from: 0, to: 0, insert: 'x\ny' }
		],
		[
			'a selection made backwards',
			'abcdef',
			'X',
			'replace-selection',
			4,
			1,
			{ from: 1, to: 4, insert: 'X' }
		],
		[
			'a selection beyond the end',
			'abc',
			'X',
			'replace-selection',
			-3,
			10,
			{ from: 0, to: 3, insert: 'X' }
		]
	])('%s', (_what, text, answer, mode, from, to, change) => {
		expect(planInsertion(text, answer, mode, { from, to })).toEqual(change);
	});
});

describe('applyTextChange', () => {
	it('replaces in one transaction and gives the inserted range', () => {
		const doc = new Y.Doc();
		const text = doc.getText('content');
		text.insert(0, 'one two three');
		let transactions = 0;
		doc.on('afterTransaction', () => transactions++);
		expect(insertAnswer(text, 'TWO', 'replace-selection', { from: 4, to: 7 })).toEqual({
			from: 4,
			to: 7
		});
		expect(text.toString()).toBe('one TWO three');
		expect(transactions).toBe(1);
	});

	it('fails for a text of no document', () => {
		expect(() => applyTextChange(new Y.Text(), { from: 0, to: 0, insert: 'x' })).toThrow();
	});
});
