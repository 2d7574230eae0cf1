// The open notes of this page. Every note's text is a collaborative document of its own, kept
// in its own browser database; one registry entry per note means everything that has a note
// open at the same time (the note page, the mirror, the assistant) edits one document. Each
// open note keeps its database open, a few files in the browser's storage process, so bulk work
// gives back what it opened.
import * as Y from 'yjs';
import { createPresence, type Presence } from '$lib/presence';
import { LocalStore, noteDatabaseName } from './local-store';

/** The name of the note's only root text. Other devices and the relay use it too. */
export const CONTENT = 'content';

export interface NoteDocument {
	id: string;
	doc: Y.Doc;
	text: Y.Text;
	persistence: LocalStore;
	awareness: Presence;
	/** Resolves once the stored updates are in `doc`. */
	whenSynced: Promise<void>;
}

// Every `openNoteDocument` is one hold of the note's entry, given back with `closeNoteDocument`;
// the entry closes with its last hold, so nobody closes a note out from under another holder.
interface Entry {
	note: NoteDocument;
	holds: number;
}
const entries = new Map<string, Entry>();
// Stores of closed entries still writing what they were given, by note id: whatever opens the
// note's database next reads after them, so nothing written before a close is missed.
const closing = new Map<string, Promise<void>>();

export function hasNoteDocument(id: string): boolean {
	return entries.has(id);
}

/** Resolves once the stores of the note's closed entries have written everything. */
export function noteClosed(id: string): Promise<void> {
	return closing.get(id) ?? Promise.resolve();
}

/** The note's entry, with one more hold on it: give it back with `closeNoteDocument`. */
export function openNoteDocument(id: string): NoteDocument {
	const existing = entries.get(id);
	if (existing) {
		existing.holds++;
		return existing.note;
	}
	const doc = new Y.Doc();
	const text = doc.getText(CONTENT);
	const persistence = new LocalStore(noteDatabaseName(id), doc, closing.get(id));
	const note: NoteDocument = {
		id,
		doc,
		text,
		persistence,
		awareness: createPresence(doc),
		whenSynced: persistence.whenSynced
	};
	entries.set(id, { note, holds: 1 });
	return note;
}

/**
 * Gives back one hold of the note. The last one closes the entry: its store writes what it was
 * given, then closes (the promise resolves then). A note no longer in the registry (cleared
 * meanwhile) has nothing to give back.
 */
export function closeNoteDocument(note: NoteDocument): Promise<void> {
	const entry = entries.get(note.id);
	if (!entry || entry.note !== note) return noteClosed(note.id);
	if (--entry.holds > 0) return Promise.resolve();
	return removeEntry(note);
}

function removeEntry(note: NoteDocument, closed = note.persistence.destroy()): Promise<void> {
	entries.delete(note.id);
	note.awareness.destroy();
	note.doc.destroy();
	return closingUntil(note.id, closed);
}

/** The note's database is busy until `done`: later openings of it wait for that. */
function closingUntil(id: string, done: Promise<void>): Promise<void> {
	const after = Promise.all([noteClosed(id), done.catch(() => {})]).then(() => {});
	closing.set(id, after);
	void after.then(() => {
		if (closing.get(id) === after) closing.delete(id);
	});
	return after;
}

export async function readNoteText(id: string): Promise<string> {
	const entry = openNoteDocument(id);
	try {
		await entry.whenSynced;
		return entry.text.toString();
	} finally {
		void closeNoteDocument(entry);
	}
}

/**
 * Reads a note without leaving anything open: for going through many notes one after another
 * (the search index, the assistant's context) without filling the registry.
 */
export async function readNoteTextOnce(id: string): Promise<string> {
	const entry = entries.get(id);
	if (entry) {
		await entry.note.whenSynced;
		return entry.note.text.toString();
	}
	const doc = new Y.Doc();
	const store = new LocalStore(noteDatabaseName(id), doc, closing.get(id));
	try {
		await store.whenSynced;
		return doc.getText(CONTENT).toString();
	} finally {
		await store.destroy();
		doc.destroy();
	}
}

/**
 * Forgets the note on this device. Resolves when its store is closed; the database itself is
 * deleted right after, before any later opening of the same name is served. The relay's copy
 * is not touched.
 */
export async function clearLocalNote(id: string): Promise<void> {
	const entry = entries.get(id);
	if (entry) {
		// For every holder: the note is gone from this device.
		const cleared = entry.note.persistence.clearData();
		void removeEntry(entry.note, cleared);
		await cleared;
		return;
	}
	const doc = new Y.Doc();
	const store = new LocalStore(noteDatabaseName(id), doc, closing.get(id));
	try {
		await store.whenSynced;
		await store.clearData();
	} finally {
		doc.destroy();
	}
}
