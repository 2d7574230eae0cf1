import { describe, expect, it } from 'vitest';

import {
	chipNoteIds,
	conversationTitle,
	recentConversations,
	relatedConversations,
	relativeTime
} from '$lib/assist/conversations';
import type { ConversationRecord, ConversationRef } from '$lib/assist/store';
import { parseVerbCommand } from '$lib/assist/verbs';

describe('conversationTitle', () => {
	it.each([
		['## **Plan** for _May_', undefined, 'Plan for May'],
		['\n  \n> - first real line\nsecond', undefined, 'first real line'],
		['', undefined, 'New conversation'],
		['   ', 'Summary of Trip', 'Summary of Trip'],
		['# ###', undefined, ''],
		['x'.repeat(70), undefined, `${'x'.repeat(60)}…`],
		[`${'word '.repeat(7)}${'y'.repeat(40)}`, undefined, `${'word '.repeat(7).trimEnd()}…`],
		[`${'z'.repeat(25)} ${'y'.repeat(40)}`, undefined, `${'z'.repeat(25)} ${'y'.repeat(34)}…`],
		// A space that is the 31st character lies beyond the 30th: the cut is there.
		[`${'z'.repeat(30)} ${'y'.repeat(40)}`, undefined, `${'z'.repeat(30)}…`],
		[`${'z'.repeat(29)} ${'y'.repeat(40)}`, undefined, `${'z'.repeat(29)} ${'y'.repeat(30)}…`]
	])('%o gives %o', (text, fallback, title) => {
		expect(conversationTitle(text, fallback)).toBe(title);
	});
});

describe('relativeTime', () => {
	const now = Date.UTC(2026, 11, 16, 12);
	const s = 1000;
	const min = 60 * s;
	const h = 60 * min;
	const d = 24 * h;
	it.each([
		[44 * s, 'just now'],
		[45 * s, '1 min ago'],
		[59 * min + 29 * s, '59 min ago'],
		[59 * min + 30 * s, '1 h ago'],
		[23 * h + 29 * min, '23 h ago'],
		[23 * h + 30 * min, '1 d ago'],
		[13 * d + 11 * h, '13 d ago'],
		[13 * d + 12 * h, '2026-12-03'],
		[-5 * min, 'just now']
	])('%o ms ago: %o', (ago, text) => {
		expect(relativeTime(now - ago, now)).toBe(text);
	});
});

const conv = (id: string, updatedAt: number): ConversationRecord => ({
	id,
	workspaceId: 'local',
	title: null,
	provider: 'openai',
	model: 'm',
	createdAt: 0,
	updatedAt
});
const ref = (
	conversationId: string,
	noteId: string,
	kind: string,
	createdAt = 0
): ConversationRef => ({
	conversationId,
	noteId,
	kind,
	createdAt
});

describe('ordering conversations and chips', () => {
	const conversations = [conv('a', 1), conv('b', 5), conv('c', 3), conv('d', 9)];
	const refs = [
		ref('a', 'n', 'output'),
		ref('b', 'n', 'context'),
		ref('c', 'n', 'context'),
		ref('c', 'n', 'origin'),
		ref('d', 'other', 'output')
	];

	it('related: by the strongest kind for the note, then newest first', () => {
		expect(relatedConversations(conversations, refs, 'n').map((c) => c.id)).toEqual([
			'a',
			'c',
			'b'
		]);
		expect(relatedConversations(conversations, refs, null)).toEqual([]);
	});

	it('recent: the others, newest first', () => {
		expect(recentConversations(conversations, ['a', 'c']).map((c) => c.id)).toEqual(['d', 'b']);
	});

	it('chips: one per note at its strongest kind, earliest first within a kind', () => {
		expect(
			chipNoteIds(
				[
					ref('x', 'late-context', 'context', 5),
					ref('x', 'early-context', 'context', 1),
					ref('x', 'twice', 'context', 0),
					ref('x', 'twice', 'output', 9),
					ref('x', 'origin', 'origin', 7),
					ref('y', 'elsewhere', 'output', 0)
				],
				'x'
			)
		).toEqual(['twice', 'origin', 'early-context', 'late-context']);
	});
});

describe('parseVerbCommand', () => {
	it.each([
		['/Summarize  the intro', { verb: 'summarise', rest: 'the intro' }],
		['/summarise', { verb: 'summarise', rest: '' }],
		['/ASK why\nand how', { verb: 'ask', rest: 'why\nand how' }],
		['/write', { verb: 'write', rest: '' }],
		['/write\n\nlines', { verb: 'write', rest: 'lines' }],
		['/asked', null],
		[' /ask x', null],
		['ask x', null]
	])('%o', (text, parsed) => {
		expect(parseVerbCommand(text)).toEqual(parsed);
	});
});
