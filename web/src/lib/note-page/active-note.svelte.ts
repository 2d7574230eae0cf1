// The note open in the note page, for the parts of the app that work on "the current note"
// (the assistant) without holding the page.
import type { EditorView } from '@codemirror/view';
import type * as Y from 'yjs';

export interface ActiveNoteEntry {
	noteId: string;
	/** The note's shared text. */
	text: Y.Text;
	/** The editor most recently made ready for this note, or nothing before the first one. */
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
		this.active = active;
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

/** Written only by the note page. */
export const activeNote = new ActiveNote();
