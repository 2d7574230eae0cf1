// @vitest-environment jsdom
// The editor on real CodeMirror and yjs documents: what reaches the shared text, what counts as
// the user's edit, undo, read-only, and the cursors written to and read from the presence.
import { afterEach, describe, expect, it } from 'vitest';
import { undo } from '@codemirror/commands';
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
import { createPresence, type Presence } from '$lib/presence';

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
