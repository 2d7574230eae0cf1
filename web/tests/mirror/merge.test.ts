// The three-way merge of a file's body into a note, and the one change that applies it.
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';

import { applyTextDiff, mergeThreeWay } from '$lib/mirror/merge';

import { randomMerges } from './merge-corpus';

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

describe('mergeThreeWay', () => {
	it.each([
		[
			'edits on both sides merge',
			'alpha beta gamma',
			'ALPHA beta gamma',
			'alpha beta GAMMA',
			'ALPHA beta GAMMA'
		],
		['file-only edit: the file wins', 'one two', 'one two', 'one 2', 'one 2'],
		['note-only edit: the note stays', 'one two', 'one 2', 'one two', 'one 2'],
		['identical edits on both sides', 'one two', 'one 2', 'one 2', 'one 2'],
		[
			'no base: the file wins',
			null,
			'what the note says',
			'what the file says',
			'what the file says'
		],
		[
			'emoji on both sides stay whole',
			'Mood: 😀 and 🎉 today',
			'Mood: 😃 and 🎉 today!',
			'Mood: 😀 and 🎊 today',
			'Mood: 😃 and 🎊 today!'
		],
		['emoji that share a first half', 'a 😀 b', 'a 😀 b c', 'a 😁 b', 'a 😁 b c']
	])('%s', (_, base, local, incoming, merged) => {
		const result = mergeThreeWay(base, local, incoming);
		expect(result).toEqual({ text: merged, unapplied: [] });
	});

	it('keeps the inserts of a patch that found no place, unless blank', () => {
		const placed = mergeThreeWay(
			'Shopping: milk, eggs.',
			'Completely rewritten by somebody else, nothing left of it.',
			'Shopping: milk, eggs, bread and butter.'
		);
		expect(placed.unapplied).toEqual([', bread and butter']);
		expect(placed.text).toBe('Completely rewritten by somebody else, nothing left of it.');

		const blank = mergeThreeWay(
			'Shopping: milk, eggs.',
			'Completely rewritten by somebody else, nothing left of it.',
			'Shopping: milk, eggs   \n\n.'
		);
		expect(blank.unapplied).toEqual([]);
	});

	it('keeps the note and the whole file when placing the file’s edits would drop the note’s', () => {
		// One patch of this diff is longer than the match limit and is split in two; placing the
		// pieces by likeness would delete some of the note's "Q"s.
		const local = 'wind of Q slow Q the Q Q cloud Q a the';
		const incoming = 'WINDx OFx a SLOWx slow THEx SLOWx new cloud THEx a the';
		const result = mergeThreeWay(
			'wind of a slow slow the slow new cloud the a the',
			local,
			incoming
		);
		expect(result).toEqual({ text: local, unapplied: [incoming] });

		// The file deletes a range the note typed into.
		expect(mergeThreeWay('rent eggs\n', 'renLOCAL eggs\n', 'reFILEeggs\n')).toEqual({
			text: 'renLOCAL eggs\n',
			unapplied: ['reFILEeggs\n']
		});
	});

	it('never cuts a pair, even where a long insert of emoji is split', () => {
		const emoji = '🍎🍐🍊🍋🍌🍉🍇🍓🫐🍈🍒🍑🥭🍍🥥🥝🍅🍆🥑🥦';
		const base = 'List: x. End.';
		const incoming = `List: ${emoji}x${emoji}. End.`;
		for (const local of ['List: x. End. More.', 'Other: y. Fin.', 'completely different']) {
			const result = mergeThreeWay(base, local, incoming);
			expect(result.text).not.toMatch(LONE_SURROGATE);
			for (const text of result.unapplied) expect(text).not.toMatch(LONE_SURROGATE);
		}
		expect(mergeThreeWay(base, 'List: x. End. More.', incoming).text).toBe(
			`List: ${emoji}x${emoji}. End. More.`
		);
	});

	it.each([
		['ba🎉ba🎉', '😀a🎉😁🍐😀', '😂a🎉b😀🎉'],
		['a🍎ab🎉b', 'a🍎🍎b🎉🎊', '🎊🎊ab🎉🍐'],
		['bab🎉🍎b', 'ba😂😂😂🍎', '🍐ab🎉🍎😁']
	])('emoji edited on both sides never leave half a character: %s', (base, local, incoming) => {
		const result = mergeThreeWay(base, local, incoming);
		expect(result.text).not.toMatch(LONE_SURROGATE);
		for (const text of result.unapplied) expect(text).not.toMatch(LONE_SURROGATE);
	});

	it('leaves private-use characters of the texts alone', () => {
		expect(mergeThreeWay('a \uE000 b', 'a \uE000 b c', 'a \uE000 😀 b')).toEqual({
			text: 'a \uE000 😀 b c',
			unapplied: []
		});
	});
});

describe('applyTextDiff', () => {
	const shared = (text: string): { doc: Y.Doc; text: Y.Text } => {
		const doc = new Y.Doc();
		const t = doc.getText('content');
		t.insert(0, text);
		return { doc, text: t };
	};

	it.each([
		['same text', 'abc', 'abc', false],
		['middle replaced', 'one two three', 'one 2 three', true],
		['emptied', 'abc', '', true],
		['from empty', '', 'abc', true],
		['emoji that share a first half', 'a😀b', 'a😁b', true],
		['emoji that share a second half', 'x\uD83D\uDE00', 'x\uD83C\uDE00', true],
		['repeated characters', 'aaaa', 'aaaaaa', true]
	])('%s', (_, from, to, changes) => {
		const { doc, text } = shared(from);
		const origins: unknown[] = [];
		doc.on('update', (_u: Uint8Array, origin: unknown) => origins.push(origin));
		expect(applyTextDiff(text, to)).toBe(changes);
		expect(text.toString()).toBe(to);
		// One change, with the mirror's origin, that another replica receives intact.
		expect(origins).toEqual(changes ? ['mirror'] : []);
		const replica = new Y.Doc();
		Y.applyUpdate(replica, Y.encodeStateAsUpdate(doc));
		expect(replica.getText('content').toString()).toBe(to);
	});

	it('changes a text of no document directly', () => {
		const text = new Y.Text('abc');
		expect(applyTextDiff(text, 'abd')).toBe(true);
	});
});

// Seeded random texts and edits: no insertion of either side is lost without being kept.
describe('mergeThreeWay over random texts', () => {
	it('keeps every marker of both sides in the text or in what is kept apart', () => {
		let runs = 0;
		let lost = 0;
		for (const { base, local, incoming, markers } of randomMerges(400)) {
			const result = mergeThreeWay(base, local, incoming);
			runs++;
			const kept = [result.text, ...result.unapplied].join('\u0000');
			for (const marker of markers) if (!kept.includes(marker)) lost++;
			expect(result.text).not.toMatch(LONE_SURROGATE);
		}
		expect({ runs, lost }).toEqual({ runs: 400, lost: 0 });
	});
});

describe('applyTextDiff', () => {
	it('changes only what differs, so a caret and a selection elsewhere stay put', () => {
		const doc = new Y.Doc();
		const text = doc.getText('content');
		text.insert(0, 'line one\nline two, typed here\n😀 end\n');
		const caretAt = text.toString().indexOf('typed') + 5;
		const caret = Y.createRelativePositionFromTypeIndex(text, caretAt);
		const emoji = Y.createRelativePositionFromTypeIndex(text, text.toString().indexOf(' end'));
		expect(applyTextDiff(text, 'line 1\nline two, typed here\n😀 end, later\n')).toBe(true);
		const after = (position: Y.RelativePosition) =>
			Y.createAbsolutePositionFromRelativePosition(position, doc)?.index;
		expect(after(caret)).toBe(caretAt - 2);
		expect(text.toString().slice(0, after(caret))).toBe('line 1\nline two, typed');
		expect(text.toString().slice(0, after(emoji))).toBe('line 1\nline two, typed here\n😀');
		expect(text.toString()).toBe('line 1\nline two, typed here\n😀 end, later\n');
		expect(applyTextDiff(text, text.toString())).toBe(false);
	});
});
