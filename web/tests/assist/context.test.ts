import { describe, expect, it } from 'vitest';

import {
	buildPrompt,
	estimateTokens,
	mergeTurns,
	noteBlocks,
	packContext,
	planContext,
	truncateToTokens,
	TRUNCATION_MARK,
	type ContextInputs,
	type PackCandidate
} from '$lib/assist/context';
import type { ConversationRef } from '$lib/assist/store';

const notes: Record<string, string> = {
	open: 'Open',
	m1: 'First',
	m2: 'Second',
	prev: 'Earlier',
	hit: 'Hit'
};

function inputs(patch: Partial<ContextInputs>): ContextInputs {
	return {
		verb: 'ask',
		openNoteId: 'open',
		mentions: ['m1', 'm2'],
		excluded: [],
		refs: [],
		draft: 'question',
		noteExists: (id) => id in notes,
		noteTitle: (id) => notes[id],
		search: (_q, limit) =>
			[
				{ id: 'hit', score: 3 },
				{ id: 'm1', score: 2 },
				{ id: 'gone', score: 1 }
			].slice(0, limit),
		...patch
	};
}

const ref = (noteId: string, kind: string): ConversationRef => ({
	conversationId: 'c',
	noteId,
	kind,
	createdAt: 0
});

describe('planContext', () => {
	it.each([
		[
			'summarise: the open note, then mentions',
			{ verb: 'summarise' as const },
			['open:open', 'm1:mention', 'm2:mention']
		],
		[
			'ask: mentions, the open note, earlier context, then search hits that are new',
			{ refs: [ref('prev', 'context'), ref('open', 'origin'), ref('m2', 'context')] },
			['m1:mention', 'm2:mention', 'open:open', 'prev:previous', 'hit:search']
		],
		[
			'write: no search hits',
			{ verb: 'write' as const },
			['m1:mention', 'm2:mention', 'open:open']
		],
		[
			'excluded notes stay out even as search hits',
			{ excluded: ['hit', 'open'] },
			['m1:mention', 'm2:mention']
		],
		[
			'a mentioned note that was deleted is left out',
			{ mentions: ['gone', 'm1'], openNoteId: null },
			['m1:mention', 'hit:search']
		]
	])('%s', (_what, patch, expected) => {
		expect(planContext(inputs(patch)).map((e) => `${e.noteId}:${e.reason}`)).toEqual(expected);
	});

	it('gives search hits their score and every entry its index title', () => {
		const plan = planContext(inputs({ mentions: [] }));
		expect(plan[1]).toEqual({ noteId: 'hit', title: 'Hit', reason: 'search', score: 3 });
		expect(plan[0]).toEqual({ noteId: 'open', title: 'Open', reason: 'open' });
	});
});

const note = (
	noteId: string,
	chars: number,
	extra: Partial<PackCandidate> = {}
): PackCandidate => ({
	noteId,
	title: 'abcd',
	body: 'x'.repeat(chars),
	pinned: false,
	...extra
});

describe('packContext', () => {
	it('cuts a pinned note larger than the budget before any search hit is looked at', () => {
		const packed = packContext(
			[note('hit', 400, { score: 9 }), note('big', 13000 * 4, { pinned: true })],
			12000
		);
		expect(packed.map((n) => [n.noteId, n.truncated, n.tokens])).toEqual([['big', true, 12000]]);
		expect(noteBlocks(packed)).toContain(`\n\n${TRUNCATION_MARK}\n</note>`);
	});

	it('skips a large note that does not fit and still takes a later small one', () => {
		// 5 head tokens + 9895 body tokens leave 100 tokens of room.
		const packed = packContext(
			[
				note('first', 9895 * 4, { pinned: true }),
				note('large', 4000, { score: 5 }),
				note('small', 40, { score: 1 })
			],
			10000
		);
		expect(packed.map((n) => n.noteId)).toEqual(['first', 'small']);
		expect(packed.map((n) => n.tokens)).toEqual([9900, 15]);
	});

	it('orders unpinned notes by score, keeps ties in order and packs a note once', () => {
		const packed = packContext(
			[
				note('a', 4, { score: 1 }),
				note('b', 4),
				note('c', 4, { score: 1 }),
				note('a', 4, { pinned: true }),
				note('d', 4, { score: 2 })
			],
			1000
		);
		expect(packed.map((n) => n.noteId)).toEqual(['a', 'd', 'c', 'b']);
	});

	it.each([
		[0, 0],
		[-5, 0],
		[130.9, 1]
	])('a budget of %o packs %o notes', (budget, count) => {
		expect(packContext([note('a', 4000)], budget)).toHaveLength(count);
	});
});

describe('token estimate and truncation', () => {
	it.each([
		['', 0],
		['abc', 1],
		['abcd', 1],
		['abcde', 2]
	])('estimateTokens(%o) = %o', (text, tokens) => {
		expect(estimateTokens(text)).toBe(tokens);
	});

	it.each([
		['within the length', 'short', 10, 'short'],
		['cut at a line break beyond 70 %', `${'a'.repeat(30)}\n${'b'.repeat(20)}`, 10, 'a'.repeat(30)],
		[
			'a line break too early is not used',
			`${'a'.repeat(10)}\n${'b'.repeat(40)}`,
			10,
			`${'a'.repeat(10)}\n${'b'.repeat(29)}`
		],
		['trailing blanks go', `${'a'.repeat(36)}    ${'b'.repeat(20)}`, 10, 'a'.repeat(36)]
	])('%s', (_what, body, tokens, expected) => {
		expect(truncateToTokens(body, tokens)).toBe(expected);
	});
});

describe('buildPrompt', () => {
	const packed = [{ noteId: 'n', title: 'Q&A "<b>"', body: 'body', tokens: 9, truncated: false }];
	const notesPart = '<notes>\n<note title="Q&A &quot;&lt;b&gt;&quot;">\nbody\n</note>\n</notes>';
	const open = { title: 'Trip', body: '# Trip\npack' };

	it.each([
		[
			'summarise a selection',
			'summarise',
			'  ',
			'sel',
			open,
			[],
			'Summarise this selection.\n\n<selection>\nsel\n</selection>'
		],
		[
			'summarise a note with an instruction and notes',
			'summarise',
			' short ',
			null,
			open,
			packed,
			`Summarise this note. short\n\n<note title="Trip">\n# Trip\npack\n</note>\n\n${notesPart}`
		],
		[
			'summarise only notes',
			'summarise',
			'',
			null,
			null,
			packed,
			`Summarise the notes below.\n\n${notesPart}`
		],
		['ask', 'ask', ' Why? ', 'sel', open, packed, `${notesPart}\n\nWhy?`],
		['ask without notes', 'ask', 'Why?', null, null, [], 'Why?'],
		[
			'write with the open note and a selection',
			'write',
			'more',
			'sel',
			open,
			packed,
			`${notesPart}\n\n<open-note title="Trip">\n# Trip\npack\n</open-note>\n\n<selection>\nsel\n</selection>\n\nmore`
		]
	] as const)('%s', (_what, verb, instruction, selection, openNote, notesIn, expected) => {
		expect(buildPrompt(verb, instruction, selection, openNote, notesIn)).toBe(expected);
	});
});

describe('mergeTurns', () => {
	it('joins runs of one role with a blank line and leaves the input alone', () => {
		const input = [
			{ role: 'user', content: 'a' },
			{ role: 'user', content: 'b' },
			{ role: 'assistant', content: 'c' },
			{ role: 'user', content: 'd' }
		];
		expect(mergeTurns(input)).toEqual([
			{ role: 'user', content: 'a\n\nb' },
			{ role: 'assistant', content: 'c' },
			{ role: 'user', content: 'd' }
		]);
		expect(input[0].content).toBe('a');
	});
});
