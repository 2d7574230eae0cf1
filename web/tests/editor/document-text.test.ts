// The string handed to the page after each user edit is spliced from the last one; after any run
// of changes it must be the document's own text, exactly.
import { describe, expect, it } from 'vitest';
import { EditorState, type ChangeSpec } from '@codemirror/state';
import { DocumentText } from '../../src/lib/editor/document-text';

// Each step is one transaction; `read` marks the steps after which the page asks for the text.
type Step = { changes: (doc: string) => ChangeSpec; read: boolean };
const at = (from: number, insert: string, to = from): ChangeSpec => ({ from, to, insert });

const cases: { name: string; doc: string; steps: Step[] }[] = [
	{
		name: 'typing in the middle, read after every key',
		doc: 'one\ntwo\nthree',
		steps: [...'abc\nd'].map((c, i) => ({ changes: () => at(5 + i, c), read: true }))
	},
	{
		name: 'changes of others between reads are composed',
		doc: 'alpha beta gamma',
		steps: [
			{ changes: () => at(0, 'X'), read: false },
			{ changes: (d) => at(d.length, '\nend'), read: false },
			{ changes: () => at(2, '', 6), read: true },
			{ changes: () => at(1, 'yy\nzz'), read: true }
		]
	},
	{
		name: 'several ranges in one transaction, deletions and a replaced whole',
		doc: 'a\nbb\nccc\ndddd',
		steps: [
			{ changes: () => [at(0, '1'), at(3, '', 5), at(9, '\n\n')], read: true },
			{ changes: (d) => at(0, 'fresh\ntext', d.length), read: false },
			{ changes: (d) => [at(0, '>'), at(d.length, '<')], read: true }
		]
	},
	{
		name: 'line breaks of other kinds in the first text',
		doc: 'win\r\nmac\rend',
		steps: [
			{ changes: () => at(3, '!'), read: true },
			{ changes: () => at(0, 'x\r\ny'), read: true }
		]
	},
	{
		name: 'many scattered changes and a long paste between reads',
		doc: 'ab'.repeat(100),
		steps: [
			{ changes: () => Array.from({ length: 70 }, (_, i) => at(i * 2, 'x')), read: false },
			{ changes: () => at(3, 'y'), read: true },
			{ changes: () => at(10, 'z'.repeat(70_000), 12), read: true },
			{ changes: () => at(0, '!'), read: true }
		]
	},
	{
		name: 'emptied and filled again',
		doc: 'short',
		steps: [
			{ changes: (d) => at(0, '', d.length), read: true },
			{ changes: () => at(0, 'new\n'), read: true }
		]
	}
];

describe('DocumentText', () => {
	it.each(cases)('$name', ({ doc, steps }) => {
		let state = EditorState.create({ doc });
		const text = new DocumentText();
		for (const step of steps) {
			const tr = state.update({ changes: step.changes(state.doc.toString()) });
			text.follow(state.doc, tr.changes, tr.state.doc);
			state = tr.state;
			if (step.read) expect(text.read(state.doc)).toBe(state.doc.toString());
		}
		expect(text.read(state.doc)).toBe(state.doc.toString());
	});

	it('starts again from the document when a change was missed', () => {
		let state = EditorState.create({ doc: 'start' });
		const text = new DocumentText();
		const first = state.update({ changes: at(5, '!') });
		text.follow(state.doc, first.changes, first.state.doc);
		expect(text.read(first.state.doc)).toBe('start!');
		// A change that never reached `follow`, as when a new state is put in place.
		const missed = first.state.update({ changes: at(0, '>') });
		const next = missed.state.update({ changes: at(1, '?') });
		text.follow(missed.state.doc, next.changes, next.state.doc);
		state = next.state;
		expect(text.read(state.doc)).toBe('>?start!');
		expect(text.read(EditorState.create({ doc: 'other' }).doc)).toBe('other');
	});
});
