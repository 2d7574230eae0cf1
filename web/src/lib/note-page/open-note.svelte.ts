// One note while the note page has it open: its document, its live relay connection and
// presence, the copy of its text the page shows, and the title, index record, activity entry,
// search entry and vault file that follow the text.
import type { EditorView } from '@codemirror/view';
import { recordEdited } from '$lib/activity';
import { ensureSession } from '$lib/auth';
import { mirrorNote } from '$lib/mirror';
import {
	afterNextPaint,
	closeNoteDocument,
	getNote,
	onIndexChange,
	openNoteDocument,
	setNoteTitle,
	titleFromMarkdown,
	updateNote,
	type NoteDocument
} from '$lib/notes';
import { PresencePeers } from '$lib/presence';
import { connectNote } from '$lib/sync';
import { scheduleSearchUpdate } from '$lib/search';
import { activeNote } from './active-note.svelte';
import { noteTitle } from './text-head';

/** Quiet time after the last change of the text before the title and search entry follow. */
export const FOLLOW_UP_MS = 600;

export interface OpenNoteDeps {
	openNoteDocument: (id: string) => NoteDocument;
	closeNoteDocument: (note: NoteDocument) => unknown;
	connectNote: (note: NoteDocument) => () => void;
	getNote: (id: string) => { role?: string } | undefined;
	onIndexChange: (callback: () => void) => () => void;
	setNoteTitle: (id: string, title: string) => void;
	updateNote: (id: string, patch: { title: string }) => void;
	recordEdited: (note: { noteId: string; title: string }) => void;
	ensureSession: () => Promise<void>;
	scheduleSearchUpdate: (id: string, title: string, content: string) => void;
	mirrorNote: (id: string, title: string, content: string) => Promise<void>;
}

const appDeps: OpenNoteDeps = {
	openNoteDocument,
	closeNoteDocument,
	connectNote,
	getNote,
	onIndexChange,
	setNoteTitle,
	updateNote,
	recordEdited,
	ensureSession,
	scheduleSearchUpdate,
	mirrorNote
};

const quietly = (work: () => Promise<void>): void => {
	work().catch(() => {});
};

export class OpenNote {
	/** The title of the text as it is now, following every change. */
	title = $state('');
	readOnly = $state(false);
	/** The note's stored text could not be read: the page says so instead of showing an editor. */
	unreadable = $state(false);
	// Counts the changes of the text, so that whatever reads `text` follows it.
	private version = $state(0);

	readonly note: NoteDocument;
	readonly peers: PresencePeers;
	/**
	 * Resolves once the stored text is in, or once it is known that it cannot be read
	 * (`unreadable`); not when the note was closed first.
	 */
	readonly loaded: Promise<void>;

	private timer: ReturnType<typeof setTimeout> | undefined;
	/** The text of the user's latest edit while its record waits for the next frame. */
	private editedText: string | null = null;
	private closed = false;
	private readonly disconnect: () => void;
	private readonly stopIndex: () => void;

	constructor(
		readonly id: string,
		getView: () => EditorView | null,
		private readonly deps: OpenNoteDeps = appDeps
	) {
		this.note = deps.openNoteDocument(id);
		this.peers = new PresencePeers(this.note.awareness);
		activeNote.set({ noteId: id, text: this.note.text, getView });
		this.disconnect = deps.connectNote(this.note);
		this.note.text.observe(this.copyText);
		this.note.text.observe(this.restartFollowUp);
		this.title = noteTitle(this.note.text);
		this.loaded = this.note.whenSynced.then(
			() => {
				if (this.closed) return new Promise<void>(() => {});
				this.copyText();
				activeNote.title = this.title;
			},
			(error: unknown) => {
				if (this.closed) return new Promise<void>(() => {});
				console.error(`note ${id} could not be read from this device`, error);
				this.unreadable = true;
			}
		);
		this.readRole();
		this.stopIndex = deps.onIndexChange(this.readRole);
	}

	private readonly readRole = (): void => {
		this.readOnly = this.deps.getNote(this.id)?.role === 'viewer';
	};

	/**
	 * The shared text's content. Made into one string only when read: on a long note that is
	 * too slow for every keystroke, and the raw editor never needs it.
	 */
	get text(): string {
		void this.version;
		return this.note.text.toString();
	}

	private readonly copyText = (): void => {
		this.version++;
		this.title = noteTitle(this.note.text);
	};

	// Whatever changed the text: the user, a collaborator, the first load, a vault merge.
	private readonly restartFollowUp = (): void => {
		clearTimeout(this.timer);
		this.timer = setTimeout(this.followUp, FOLLOW_UP_MS);
	};

	private readonly followUp = (): void => {
		const { id, deps } = this;
		const content = this.note.text.toString();
		const title = titleFromMarkdown(content);
		deps.setNoteTitle(id, title);
		activeNote.title = title;
		deps.scheduleSearchUpdate(id, title, content);
		quietly(() => deps.mirrorNote(id, title, content));
	};

	/**
	 * An edit the user made in the editor, with the whole text. The index record, the activity
	 * entry and the vault file follow right after the key's frame is drawn, once for all the
	 * edits made until then.
	 */
	userEdit(text: string): void {
		if (!this.id || this.readOnly || this.unreadable) return;
		if (this.editedText === null) afterNextPaint(this.recordEdit);
		this.editedText = text;
	}

	private readonly recordEdit = (): void => {
		const { id, deps, editedText: text } = this;
		if (text === null) return;
		this.editedText = null;
		quietly(deps.ensureSession);
		// The binding has already put the edits into the shared text.
		const title = noteTitle(this.note.text);
		deps.updateNote(id, { title });
		try {
			deps.recordEdited({ noteId: id, title });
		} catch (error) {
			// A full local storage costs the activity entry, never the edit's vault write.
			console.error('The activity entry of an edit could not be written', error);
		}
		quietly(() => deps.mirrorNote(id, title, text));
	};

	dispose(): void {
		if (this.closed) return;
		this.recordEdit();
		this.closed = true;
		clearTimeout(this.timer);
		this.note.text.unobserve(this.copyText);
		this.note.text.unobserve(this.restartFollowUp);
		this.stopIndex();
		this.disconnect();
		this.peers.dispose();
		activeNote.set(null);
		this.deps.closeNoteDocument(this.note);
	}
}
