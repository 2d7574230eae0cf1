// @vitest-environment jsdom
// The editor on real CodeMirror and yjs documents: what reaches the shared text, what counts as
// the user's edit, undo, read-only, and the cursors written to and read from the presence; and
// that the editor and the shared text agree on every position whatever the text holds (CR LF,
// lone CR, mixed line ends, content that is not text).
import { afterEach, describe, expect, it } from 'vitest';
import { redo, undo } from '@codemirror/commands';
import { EditorSelection } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';
import * as Y from 'yjs';

import { createNoteEditor, type NoteEditorHandle } from '$lib/editor';
import {
	PeerCaretWidget,
	peerCarets,
	relativePositionAt,
	selectionFill
} from '../../src/lib/editor/carets';
import { nonTextPositions, TextPositions } from '../../src/lib/editor/text-binding';
import { noteTitle } from '../../src/lib/note-page/text-head';
import { exportMarkdown, titleFromMarkdown } from '$lib/notes';
import { createPresence, type Presence } from '$lib/presence';
import { findMatch } from '$lib/search';

const editors: NoteEditorHandle[] = [];
const presences: Presence[] = [];

afterEach(() => {
	for (const editor of editors.splice(0)) editor.destroy();
	for (const presence of presences.splice(0)) presence.destroy();
	document.body.replaceChildren();
});

function note(content = '') {
	const doc = new Y.Doc();
	const text = doc.getText('content');
	if (content) text.insert(0, content);
	const presence = createPresence(doc);
	presences.push(presence);
	return { doc, text, presence };
}

function open(content = '', readOnly = false) {
	const n = note(content);
	const edits: string[] = [];
	const parent = document.createElement('div');
	document.body.append(parent);
	const editor = createNoteEditor(parent, n.text, n.presence, (t) => edits.push(t), {
		readOnly
	});
	editors.push(editor);
	return { ...n, view: editor.view, edits };
}

/** A collaborator's copy of the document, kept in step in both directions. */
function collaborator(doc: Y.Doc) {
	const other = new Y.Doc();
	Y.applyUpdate(other, Y.encodeStateAsUpdate(doc));
	other.on('update', (update: Uint8Array, origin: unknown) => {
		if (origin !== 'relay') Y.applyUpdate(doc, update, 'relay');
	});
	doc.on('update', (update: Uint8Array, origin: unknown) => {
		if (origin !== 'relay') Y.applyUpdate(other, update, 'relay');
	});
	return other.getText('content');
}

const type = (view: EditorView, from: number, insert: string, to = from) =>
	view.dispatch({ changes: { from, to, insert }, userEvent: 'input.type' });

describe('binding to the shared text', () => {
	it('starts from the shared text; an empty note is one empty line', () => {
		expect(open('# Plan\nsecond').view.state.doc.toString()).toBe('# Plan\nsecond');
		const empty = open();
		expect(empty.view.state.doc.lines).toBe(1);
		expect(empty.view.state.doc.toString()).toBe('');
	});

	it('reports typing with the whole text, and never text that came through the shared text', () => {
		const { view, doc, text, edits } = open('hello');
		type(view, 5, ' world');
		expect(text.toString()).toBe('hello world');
		expect(edits).toEqual(['hello world']);

		const theirs = collaborator(doc);
		theirs.insert(0, '> ');
		// A later load from the store, or a vault merge, arrives the same way.
		text.insert(text.length, '!');
		expect(view.state.doc.toString()).toBe('> hello world!');
		expect(edits).toEqual(['hello world']);
	});

	it('turns one multi-cursor edit into one document update', () => {
		const { view, doc, text } = open('a\nb\nc');
		const updates: Uint8Array[] = [];
		doc.on('update', (update: Uint8Array) => updates.push(update));
		view.dispatch({
			changes: [0, 2, 4].map((from) => ({ from, insert: '- ' })),
			userEvent: 'input.paste'
		});
		expect(text.toString()).toBe('- a\n- b\n- c');
		expect(updates).toHaveLength(1);
	});

	it("undo reverts the newest change even when it was a collaborator's, and counts as an edit", () => {
		const { view, doc, text, edits } = open('one');
		type(view, 3, ' two');
		const theirs = collaborator(doc);
		theirs.insert(0, 'zero ');
		expect(text.toString()).toBe('zero one two');
		undo(view);
		expect(text.toString()).toBe('one two');
		expect(theirs.toString()).toBe('one two');
		expect(edits.at(-1)).toBe('one two');
	});

	it('read-only takes no change from the user while remote changes still appear', () => {
		const { view, doc, edits } = open('shared', true);
		expect(view.state.readOnly).toBe(true);
		expect(view.contentDOM.getAttribute('contenteditable')).toBe('false');
		collaborator(doc).insert(6, ' text');
		expect(view.state.doc.toString()).toBe('shared text');
		expect(edits).toEqual([]);
	});
});

describe('keys', () => {
	// jsdom measures no text; some of the editor's commands (deleting a line) ask for it.
	const emptyRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
	Range.prototype.getClientRects ??= emptyRects;
	Range.prototype.getBoundingClientRect ??= () => new DOMRect();

	// The key event as the browser hands it to the editor's content, with the key code that the
	// editor looks a shifted letter up by.
	const press = (view: EditorView, key: string, mods: KeyboardEventInit) => {
		const keyCode = key === 'Enter' ? 13 : key.charCodeAt(0);
		const init = { key, keyCode, bubbles: true, cancelable: true, ...mods };
		const event = new KeyboardEvent('keydown', init);
		view.contentDOM.dispatchEvent(event);
		return event;
	};

	it.each(['A', 'S', 'K', 'L'])(
		'Ctrl or Cmd with Shift and %s leaves the text and the caret as they were, for the page to take',
		(key) => {
			const { view, text, edits } = open('# Plan\nline two\nline three\n');
			view.dispatch({ selection: { anchor: 10 } });
			for (const mods of [{ ctrlKey: true }, { metaKey: true }]) {
				let seen = false;
				const onWindow = () => (seen = true);
				window.addEventListener('keydown', onWindow);
				press(view, key, { ...mods, shiftKey: true });
				window.removeEventListener('keydown', onWindow);
				expect(seen).toBe(true);
			}
			expect(text.toString()).toBe('# Plan\nline two\nline three\n');
			expect(view.state.selection.main.head).toBe(10);
			expect(edits).toEqual([]);
		}
	);

	it('the editor’s other bindings still work', () => {
		const { view, text } = open('# Plan\nline two\n');
		view.dispatch({ selection: { anchor: 10 } });
		press(view, 'Enter', { ctrlKey: true });
		expect(text.toString()).toBe('# Plan\nline two\n\n');
	});
});

describe('presence', () => {
	it('writes the own cursor only while the editor has focus, and only when it moved', () => {
		const { view, text, presence } = open('abcdef');
		presence.setLocalStateField('user', { name: 'Ada', color: '#123456', image: null });
		const writes: unknown[] = [];
		presence.on('update', () => writes.push(presence.getLocalState()?.cursor));

		view.focus();
		view.dispatch({ selection: EditorSelection.range(1, 4) });
		const cursor = presence.getLocalState()?.cursor;
		expect(cursor).toEqual({
			anchor: relativePositionAt(text, 1),
			head: relativePositionAt(text, 4)
		});
		// Four keys exactly, as peers read them.
		expect(Object.keys(cursor.anchor).sort()).toEqual(['assoc', 'item', 'tname', 'type']);
		const count = writes.length;
		view.dispatch({ selection: EditorSelection.range(1, 4) });
		expect(writes).toHaveLength(count);

		view.contentDOM.blur();
		view.dispatch({});
		expect(presence.getLocalState()?.cursor).toBeNull();
	});

	it("resolves other clients' cursors in this text only, with defaults for missing identity", () => {
		const { doc, text, presence } = note('hello world');
		const peer = (clientID: number, state: Record<string, unknown>) => {
			presence.states.set(clientID, state);
		};
		const elsewhere = new Y.Doc().getText('content');
		elsewhere.insert(0, 'unrelated');
		peer(101, {
			user: { name: 'Grace', color: 'hsl(10 65% 55%)' },
			cursor: { anchor: relativePositionAt(text, 0), head: relativePositionAt(text, 5) }
		});
		peer(102, {
			cursor: { anchor: relativePositionAt(text, 6), head: relativePositionAt(text, 6) }
		});
		peer(103, {
			user: { name: 'Lost' },
			cursor: { anchor: relativePositionAt(elsewhere, 1), head: relativePositionAt(elsewhere, 2) }
		});
		peer(104, { user: { name: 'Idle' } });
		peer(105, { user: { name: 'Broken' }, cursor: { anchor: 'x', head: 7 } });
		presence.setLocalStateField('cursor', {
			anchor: relativePositionAt(text, 2),
			head: relativePositionAt(text, 2)
		});

		const carets = peerCarets(text, presence, text.length);
		expect(
			carets.map(({ clientId, name, anchor, head }) => ({ clientId, name, anchor, head }))
		).toEqual([
			{ clientId: 101, name: 'Grace', anchor: 0, head: 5 },
			{ clientId: 102, name: 'Anonymous', anchor: 6, head: 6 }
		]);
		expect(carets[1].color).toBe('#30bced');
		expect(presence.clientID).toBe(doc.clientID);
	});

	it('builds a caret whose name is text and whose colour goes through the style object', () => {
		const name = '<img src=x onerror="alert(1)">';
		const caret = new PeerCaretWidget('hsl(200 65% 55%)', name).toDOM();
		expect(caret.querySelector('img')).toBeNull();
		expect(caret.textContent).toContain(name);
		expect(caret.style.borderLeftColor).toBe('rgb(66, 165, 215)');
		const label = caret.querySelector<HTMLElement>('.cm-peerCaretName');
		expect(label?.textContent).toBe(name);
		expect(label?.style.backgroundColor).toBe('rgb(66, 165, 215)');
		expect(selectionFill('hsl(200 65% 55%)')).toBe(
			'color-mix(in srgb, hsl(200 65% 55%) 20%, transparent)'
		);
	});
});

/** A note open in the editor with a collaborator's copy of it. */
function withPeer(content: string) {
	const n = open(content);
	return { ...n, theirs: collaborator(n.doc) };
}

/** Editor, shared text and collaborator all hold `expected`. */
function inStep(n: ReturnType<typeof withPeer>, expected: string): void {
	expect(n.view.state.doc.toString()).toBe(expected);
	expect(n.text.toString()).toBe(expected);
	expect(n.theirs.toString()).toBe(expected);
	expect(n.view.state.doc.length).toBe(n.text.toString().length);
}

describe('line ends', () => {
	const cases = [
		{ name: 'CR LF', content: 'one\r\ntwo\r\nthree' },
		{ name: 'lone CR', content: 'one\rtwo\rthree' },
		{ name: 'mixed', content: 'one\r\ntwo\nthree\rfour\r\n' }
	];

	it.each(cases)('$name: typing at the end and in the middle lands where typed', ({ content }) => {
		const n = withPeer(content);
		inStep(n, content);
		type(n.view, content.length, 'X');
		inStep(n, content + 'X');
		const middle = content.indexOf('two') + 1;
		type(n.view, middle, 'Y');
		const expected = content.slice(0, middle) + 'Y' + content.slice(middle) + 'X';
		inStep(n, expected);
		expect(n.edits.at(-1)).toBe(expected);
	});

	it.each(cases)(
		"$name: a collaborator's edits after a line end show where made",
		({ content }) => {
			const n = withPeer(content);
			const at = content.indexOf('three');
			n.theirs.insert(at, '>');
			inStep(n, content.slice(0, at) + '>' + content.slice(at));
			n.theirs.delete(at, 3);
			inStep(n, content.slice(0, at) + content.slice(at + 2));
			// The editor's own positions still match: typing after the collaborator's change lands right.
			type(n.view, at, 'Z');
			inStep(n, content.slice(0, at) + 'Z' + content.slice(at + 2));
		}
	);

	it.each(cases)('$name: undo and redo of the own edit keep both sides alike', ({ content }) => {
		const n = withPeer(content);
		type(n.view, content.length, ' end');
		inStep(n, content + ' end');
		undo(n.view);
		inStep(n, content);
		redo(n.view);
		inStep(n, content + ' end');
	});

	it.each(cases)('$name: a pasted CR LF and a new line from the editor', ({ content }) => {
		const n = withPeer(content);
		n.view.dispatch({
			changes: { from: 0, insert: 'a\r\nb\n' },
			userEvent: 'input.paste'
		});
		inStep(n, 'a\r\nb\n' + content);
		// Enter inserts the editor's own line break.
		n.view.dispatch(n.view.state.replaceSelection(n.view.state.lineBreak));
		expect(n.view.state.lineBreak).toBe('\n');
		expect(n.text.toString()).toBe(n.view.state.doc.toString());
	});

	it.each([
		{ content: '# Plan\r\nbody', title: 'Plan' },
		{ content: 'first line\r\nsecond', title: 'first line' },
		{ content: '\r\n\r\n## Late\r\n', title: 'Late' }
	])('the title of $content is the same from the editor text and the shared text', (c) => {
		const n = withPeer(c.content);
		expect(titleFromMarkdown(n.view.state.doc.toString())).toBe(c.title);
		expect(noteTitle(n.text)).toBe(c.title);
	});
});

describe('a CR LF line end stays whole', () => {
	const content = 'one\r\ntwo\r\nthree';
	const cursorAt = (view: EditorView, pos: number, userEvent = 'select') =>
		view.dispatch({ selection: EditorSelection.cursor(pos), userEvent });
	const head = (view: EditorView) => view.state.selection.main.head;

	it.each([
		['End (or a click past the text) stops before the CR', 0, 4, 3],
		['a step right from before the CR goes to the next line', 3, 4, 5],
		['a step left from the next line stops before the CR', 5, 4, 3],
		['a step down to the end of the line stops before the CR', 0, 9, 8]
	])('%s', (_, from, to, expected) => {
		const n = withPeer(content);
		cursorAt(n.view, from);
		cursorAt(n.view, to);
		expect(head(n.view)).toBe(expected);
	});

	it.each([
		[
			'typed at the end of a line goes before the CR',
			(v: EditorView) => {
				cursorAt(v, 4, 'select.pointer');
				v.dispatch(v.state.replaceSelection('X'), { userEvent: 'input.type' });
			},
			'oneX\r\ntwo\r\nthree'
		],
		[
			'Backspace at the start of a line deletes the whole line end',
			(v: EditorView) => type(v, 4, '', 5),
			'onetwo\r\nthree'
		],
		[
			'Delete before the CR deletes the whole line end',
			(v: EditorView) => v.dispatch({ changes: { from: 3, to: 4 }, userEvent: 'delete.forward' }),
			'onetwo\r\nthree'
		],
		[
			'a paste into the middle of a line end goes before it',
			(v: EditorView) =>
				v.dispatch({ changes: { from: 4, insert: '!' }, userEvent: 'input.paste' }),
			'one!\r\ntwo\r\nthree'
		]
	])('%s', (_, edit, expected) => {
		const n = withPeer(content);
		edit(n.view);
		inStep(n, expected);
	});

	it("a collaborator's edit between CR and LF is taken as it is", () => {
		const n = withPeer(content);
		n.theirs.insert(4, '?');
		inStep(n, 'one\r?\ntwo\r\nthree');
	});
});

describe('content that is not text', () => {
	it("a collaborator's embed leaves the editor working and every position in step", () => {
		const n = withPeer('one two three');
		n.theirs.insertEmbed(7, { x: 1 });
		// The editor has the text without the embed; the shared text keeps it at index 7.
		inStep(n, 'one two three');
		expect(nonTextPositions(n.text)).toEqual([7]);

		// Typing on both sides of it lands where typed, and the embed stays put.
		type(n.view, 13, '!');
		type(n.view, 4, '_');
		inStep(n, 'one _two three!');
		expect(n.text.toDelta()).toEqual([
			{ insert: 'one _two' },
			{ insert: { x: 1 } },
			{ insert: ' three!' }
		]);

		// A collaborator's insert after the embed, and a deletion across it.
		n.theirs.insert(10, '+');
		inStep(n, 'one _two +three!');
		expect(n.text.toDelta()[2]).toEqual({ insert: ' +three!' });
		n.view.dispatch({ changes: { from: 6, to: 10 }, userEvent: 'delete' });
		inStep(n, 'one _tthree!');
		expect(nonTextPositions(n.text)).toEqual([]);
	});

	it('a deletion that ends or starts at an embed keeps it', () => {
		const n = withPeer('abcdef');
		n.theirs.insertEmbed(3, { image: 'x' });
		n.view.dispatch({ changes: { from: 1, to: 3 }, userEvent: 'delete' });
		inStep(n, 'adef');
		n.view.dispatch({ changes: { from: 1, to: 2 }, userEvent: 'delete' });
		inStep(n, 'aef');
		expect(n.text.toDelta()).toEqual([
			{ insert: 'a' },
			{ insert: { image: 'x' } },
			{ insert: 'ef' }
		]);
	});

	it('a nested type counts as content that is not text too', () => {
		const n = withPeer('left right');
		n.theirs.insertEmbed(4, new Y.Map());
		type(n.view, 10, '.');
		inStep(n, 'left right.');
		expect(nonTextPositions(n.text)).toEqual([4]);
	});

	it('carets are placed and published around an embed', () => {
		const n = withPeer('one two three');
		n.theirs.insertEmbed(3, { x: 1 });
		const peer = createPresence(n.theirs.doc as Y.Doc);
		presences.push(peer);
		const positions = new TextPositions(n.text);
		// The peer's caret before "three" is at shared index 9, editor position 8.
		n.presence.states.set(7777, {
			user: { name: 'Ada', color: '#123456' },
			cursor: { anchor: relativePositionAt(n.text, 9), head: relativePositionAt(n.text, 9) }
		});
		const [caret] = peerCarets(n.text, n.presence, n.view.state.doc.length, positions);
		expect(caret.head).toBe(8);
		expect(n.view.state.sliceDoc(caret.head)).toBe('three');
		expect(positions.toShared(8)).toBe(9);
	});

	it('title, search and export read only the text', async () => {
		const n = withPeer('# Plan\nbody');
		n.theirs.insertEmbed(2, { x: 1 });
		expect(noteTitle(n.text)).toBe('Plan');
		expect(titleFromMarkdown(n.text.toString())).toBe('Plan');
		expect(findMatch(n.text.toString(), ['plan'])).toMatchObject({ from: 2, to: 6 });
		const files: { name: string; text: string }[] = [];
		await exportMarkdown('Plan', n.text.toString(), {
			desktop: false,
			invoke: async () => undefined,
			download: (name, text) => files.push({ name, text })
		});
		expect(files).toEqual([{ name: 'Plan.md', text: '# Plan\nbody' }]);
	});
});
