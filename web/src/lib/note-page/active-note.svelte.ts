// The note open in the note page, for the parts of the app that work on "the current note"
// (the assistant) without holding the page.
import type { EditorView } from '@codemirror/view';
import type * as Y from 'yjs';

export interface ActiveNoteEntry {
	noteId: string;
	/** The note's shared text. */
	text: Y.Text;
	/** The editor shown for this note, or nothing while none is (in the preview). */
	getView: () => EditorView | null;
}

export interface EditorSelectionText {
	from: number;
	to: number;
	text: string;
}

export class ActiveNote {
	active = $state<ActiveNoteEntry | null>(null);
	title = $state('');

	get noteId(): string | null {
		return this.active?.noteId ?? null;
	}

	set(active: ActiveNoteEntry | null, title = ''): void {
		this.active = active && { ...active, getView: shownOnly(active.getView) };
		this.title = title;
	}

	selection(): EditorSelectionText | null {
		const view = this.active?.getView();
		if (!view) return null;
		const { from, to } = view.state.selection.main;
		if (from === to) return null;
		return { from, to, text: view.state.sliceDoc(from, to) };
	}

	cursor(): number | null {
		const view = this.active?.getView();
		return view ? view.state.selection.main.head : null;
	}
}

/**
 * An editor taken off the page (the preview replaced it) keeps its last selection and text,
 * which the note's text has since left behind: it counts as no editor, with no selection and
 * no caret.
 */
function shownOnly(getView: () => EditorView | null): () => EditorView | null {
	return () => {
		const view = getView();
		return view?.dom.isConnected ? view : null;
	};
}

/** Written only by the note page. */
export const activeNote = new ActiveNote();
