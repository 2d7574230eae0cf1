// Large merges computed apart from the page (as its worker does), and their edits applied to the
// note's text as it is when they come back.
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';

import { mergeThreeWay } from '$lib/mirror/merge';
import {
	answerMerge,
	mergeIntoText,
	mergeWorker,
	OFF_THREAD_FROM,
	rebaseEdits,
	type Edit,
	type MergeRequest,
	type MergeRunner
} from '$lib/mirror/merge-off-thread';

import { randomMerges } from './merge-corpus';

function shared(value: string): { doc: Y.Doc; text: Y.Text } {
	const doc = new Y.Doc();
	const text = doc.getText('content');
	text.insert(0, value);
	return { doc, text };
}

/** Edits applied to a plain string, as the shared text applies them. */
function applied(value: string, edits: Edit[]): string {
	const { text } = shared(value);
	let at = 0;
	for (const edit of edits) {
		if ('retain' in edit) at += edit.retain;
		else if ('delete' in edit) text.delete(at, edit.delete);
		else {
			text.insert(at, edit.insert);
			at += edit.insert.length;
		}
	}
	return text.toString();
}

// A prefix that takes every merge of the corpus over the size merged at once.
const PADDING = 'Long notes are merged apart from the page.\n'.repeat(
	Math.ceil(OFF_THREAD_FROM / 40)
);

describe('answerMerge', () => {
	it('answers as the merge on the page does, with edits that make its text', () => {
		for (const { seed, base, local, incoming } of randomMerges(400)) {
			const request: MergeRequest = { id: seed, base, local, incoming };
			const answer = answerMerge(request);
			if ('error' in answer) throw new Error(answer.error);
			expect(answer.id).toBe(seed);
			expect(answer.result).toEqual(mergeThreeWay(base, local, incoming));
			expect(applied(local, answer.edits)).toBe(answer.result.text);
			// The answer crosses to the page as a copy of plain data.
			expect(structuredClone(answer)).toEqual(answer);
		}
	});
});

describe('mergeIntoText', () => {
	const direct: MergeRunner = async (request) => answerMerge(request);

	it('gives a large merge the note’s text and what is kept apart as the page’s merge does', async () => {
		for (const { base, local, incoming } of randomMerges(60)) {
			const [b, l, f] = [PADDING + base, PADDING + local, PADDING + incoming];
			const expected = mergeThreeWay(b, l, f);
			const { text } = shared(l);
			let asked = 0;
			const merged = await mergeIntoText(text, b, f, (request) => {
				asked++;
				return direct(request);
			});
			expect(asked).toBe(1);
			expect(text.toString()).toBe(expected.text);
			expect(merged).toEqual({ changed: expected.text !== l, unapplied: expected.unapplied });
		}
	});

	it('merges small texts at once, without the runner', async () => {
		const { text } = shared('one two LOCAL');
		const merged = mergeIntoText(text, 'one two', 'ONE two', () => {
			throw new Error('not to be asked');
		});
		// Already applied before anything is awaited.
		expect(text.toString()).toBe('ONE two LOCAL');
		expect(await merged).toEqual({ changed: true, unapplied: [] });
	});

	// A note of many lines; the file edits some and deletes one while keys are typed and deleted.
	const lines = Array.from({ length: 4000 }, (_, i) => `line ${i} of the note`);
	const base = lines.join('\n') + '\n';
	const withLines = (change: (all: string[]) => void): string => {
		const all = [...lines];
		change(all);
		return all.join('\n') + '\n';
	};
	const incoming = withLines((all) => {
		all[1000] = 'line 1000 FILE-A of the note';
		all[2000] = 'line 2000 was rewritten by FILE-B';
		all.splice(3000, 1);
	});

	it.each([
		['typed before the file’s edits', 'line 10 of', ' TYPED', 'line 10 of TYPED the note'],
		['typed on a line the file edits', 'line 1000 of', ' TYPED', 'line 1000 FILE-A of TYPED the'],
		['typed inside the line the file deletes', 'line 3000 of', ' TYPED', 'TYPED'],
		[
			'typed at the very end',
			'line 3999 of the note\n',
			'TYPED\n',
			'line 3999 of the note\nTYPED\n'
		]
	])('keeps keys %s while the merge runs', async (_, after, typed, context) => {
		const local = withLines((all) => (all[5] = 'line 5 LOCAL of the note'));
		const { doc, text } = shared(local);
		const at = local.indexOf(after) + after.length;
		let caret: Y.RelativePosition | null = null;
		const merged = await mergeIntoText(text, base, incoming, async (request) => {
			// Keys typed, a peer's edit and a deletion land while the merge is computed.
			for (const key of typed) {
				const where = caret ? Y.createAbsolutePositionFromRelativePosition(caret, doc)!.index : at;
				text.insert(where, key);
				caret = Y.createRelativePositionFromTypeIndex(text, where + 1);
			}
			doc.transact(() => text.insert(0, 'PEER '), 'relay');
			const gone = text.toString().indexOf('line 7 of');
			text.delete(gone, 'line 7 of'.length);
			return answerMerge(request);
		});
		expect(merged.unapplied).toEqual([]);
		const result = text.toString();
		for (const marker of ['TYPED', 'PEER ', 'LOCAL', 'FILE-A', 'FILE-B'])
			expect(result).toContain(marker);
		expect(result).not.toContain('line 3000 of');
		expect(result).not.toContain('line 7 of');
		// The keys stayed where they were typed, once, and the caret right after them.
		expect(result).toContain(context);
		expect(result.split('TYPED')).toHaveLength(2);
		const caretAt = Y.createAbsolutePositionFromRelativePosition(caret!, doc)!.index;
		expect(result.slice(0, caretAt).endsWith(typed)).toBe(true);
	});

	it.each([
		['the runner fails', async () => Promise.reject(new Error('gone'))],
		['the runner answers with an error', async (r: MergeRequest) => ({ id: r.id, error: 'x' })]
	])('merges on the page, with what was typed meanwhile, when %s', async (_, fail) => {
		const local = withLines((all) => (all[5] = 'line 5 LOCAL of the note'));
		const { text } = shared(local);
		const merged = await mergeIntoText(text, base, incoming, async (request) => {
			text.insert(0, 'TYPED ');
			return fail(request);
		});
		expect(merged.unapplied).toEqual([]);
		expect(text.toString()).toBe(mergeThreeWay(base, 'TYPED ' + local, incoming).text);
		expect(text.toString()).toContain('TYPED line 0');
	});

	it('finds no worker where the page has none, and merges there', async () => {
		expect(mergeWorker()).toBeNull();
		const local = withLines((all) => (all[5] = 'LOCAL'));
		const { text } = shared(local);
		await mergeIntoText(text, base, incoming);
		expect(text.toString()).toBe(mergeThreeWay(base, local, incoming).text);
	});
});

describe('rebaseEdits', () => {
	it.each<[string, string, Edit[], Edit[], string]>([
		[
			'nothing changed meanwhile',
			'abcdef',
			[{ retain: 2 }, { delete: 2 }, { insert: 'X' }],
			[],
			'abXef'
		],
		[
			'typed before the edit',
			'abcdef',
			[{ retain: 4 }, { insert: 'X' }],
			[{ insert: 'T' }],
			'TabcdXef'
		],
		[
			'typed after the edit',
			'abcdef',
			[{ retain: 1 }, { delete: 1 }],
			[{ retain: 5 }, { insert: 'T' }],
			'acdeTf'
		],
		[
			'typed inside a deleted range',
			'abcdef',
			[{ retain: 1 }, { delete: 4 }],
			[{ retain: 3 }, { insert: 'T' }],
			'aTf'
		],
		[
			'typed where the edit inserts',
			'abcdef',
			[{ retain: 3 }, { insert: 'X' }],
			[{ retain: 3 }, { insert: 'T' }],
			'abcXTdef'
		],
		[
			'deleted what the edit deletes too',
			'abcdef',
			[{ retain: 1 }, { delete: 3 }],
			[{ retain: 2 }, { delete: 3 }],
			'af'
		],
		[
			'deleted around an insert',
			'abcdef',
			[{ retain: 3 }, { insert: 'X' }],
			[{ retain: 1 }, { delete: 4 }],
			'aXf'
		],
		['deleted all', 'abc', [{ retain: 3 }, { insert: 'X' }], [{ delete: 3 }], 'X']
	])('%s', (_, text, edits, change, expected) => {
		expect(applied(applied(text, change), rebaseEdits(edits, change))).toBe(expected);
	});
});
