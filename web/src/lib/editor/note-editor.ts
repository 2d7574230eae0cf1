// The raw Markdown editor of one note, bound two-way to the note's shared text and presence.
// Plain monospaced source: no syntax colours, folding, completion or search panel.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { Compartment, EditorState, Prec, Transaction, type Extension } from '@codemirror/state';
import {
	EditorView,
	highlightActiveLine,
	highlightActiveLineGutter,
	keymap,
	lineNumbers,
	type ViewUpdate
} from '@codemirror/view';
import * as Y from 'yjs';
import type { Presence } from '$lib/presence';
import { presenceCarets } from './carets';
import { DocumentText } from './document-text';
import { noteMarkdown } from './markdown-language';
import { TextPositions, textBinding } from './text-binding';

export interface NoteEditorHandle {
	view: EditorView;
	destroy(): void;
}

export interface NoteEditorOptions {
	readOnly?: boolean;
}

const readOnlyMode = new Compartment();

const readOnlyExtension = (readOnly: boolean): Extension =>
	readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [];

/** Changes that the user made in this editor; those the binding brings in carry no user event. */
export function isUserEdit(update: ViewUpdate): boolean {
	return (
		update.docChanged &&
		update.transactions.some((transaction) => transaction.annotation(Transaction.userEvent))
	);
}

/**
 * Cmd or Ctrl with Shift and A, S, K or L are the app's own (the assistant's) wherever the
 * focus is. The editor takes them first and does nothing with them, so a press never also runs
 * a binding of its own for that key (Shift-Mod-K would delete the line the caret is on); the
 * page still sees the press.
 */
export const appShortcutKeys: readonly string[] = ['a', 's', 'k', 'l'].flatMap((key) => [
	`Shift-Ctrl-${key}`,
	`Shift-Meta-${key}`
]);

const leaveAppShortcuts = Prec.highest(
	keymap.of(appShortcutKeys.map((key) => ({ key, run: () => true })))
);

/** Earlier extensions take precedence for keys and input events: the order matters. */
function noteEditorExtensions(
	text: Y.Text,
	awareness: Presence,
	onUserEdit: ((text: string) => void) | undefined,
	undoManager: Y.UndoManager,
	readOnly: boolean,
	documentText: DocumentText
): Extension[] {
	const positions = new TextPositions(text);
	return [
		leaveAppShortcuts,
		lineNumbers(),
		highlightActiveLineGutter(),
		highlightActiveLine(),
		history(),
		keymap.of([...defaultKeymap, ...historyKeymap]),
		noteMarkdown(),
		EditorView.lineWrapping,
		EditorView.contentAttributes.of({ spellcheck: 'true', autocorrect: 'on' }),
		EditorView.updateListener.of((update) => {
			if (!onUserEdit || !update.docChanged) return;
			documentText.follow(update.startState.doc, update.changes, update.state.doc);
			if (isUserEdit(update)) onUserEdit(documentText.read(update.state.doc));
		}),
		textBinding(text, positions, undoManager),
		presenceCarets(text, awareness, positions),
		readOnlyMode.of(readOnlyExtension(readOnly))
	];
}

export function createNoteEditor(
	parent: HTMLElement,
	text: Y.Text,
	awareness: Presence,
	onUserEdit?: (text: string) => void,
	options: NoteEditorOptions = {}
): NoteEditorHandle {
	// Only answers the undo input events that the editor's own history has nothing for.
	const undoManager = new Y.UndoManager(text, { captureTimeout: 500 });
	const readOnly = options.readOnly ?? false;
	const documentText = new DocumentText();
	const view = new EditorView({
		parent,
		state: EditorState.create({
			doc: text.toString(),
			extensions: noteEditorExtensions(
				text,
				awareness,
				onUserEdit,
				undoManager,
				readOnly,
				documentText
			)
		})
	});
	// The first edit would otherwise make the flat copy of the whole text inside its keystroke
	// (about 10 ms on a 1 MB note): it is made while the page is idle.
	const idle =
		onUserEdit && typeof requestIdleCallback === 'function'
			? requestIdleCallback(() => documentText.read(view.state.doc))
			: null;
	return {
		view,
		destroy: () => {
			if (idle !== null) cancelIdleCallback(idle);
			view.destroy();
			undoManager.destroy();
		}
	};
}

/** Follows a change of the note's role without rebuilding the editor. */
export function setEditorReadOnly(view: EditorView, readOnly: boolean): void {
	view.dispatch({ effects: readOnlyMode.reconfigure(readOnlyExtension(readOnly)) });
}
