// The open notes of this page. Every note's text is a collaborative document of its own, kept
// in the browser's databases (see note-records.ts); one registry entry per note means everything that has a note
// open at the same time (the note page, the mirror, the assistant) edits one document. An open
// note holds its document in memory and a connection to its database, so bulk work gives back
// what it opened.
import * as Y from 'yjs';
import { createPresence, type Presence } from '$lib/presence';
import { LocalStore, notePlace, whenQuitting } from './local-store';
import { moveEarlierNotes } from './note-records';
import { NoteSummaries } from './note-summaries';
import { readStoredText } from './stored-text';

/** The name of the note's only root text. Other devices and the relay use it too. */
export const CONTENT = 'content';

export interface NoteDocument {
	id: string;
	doc: Y.Doc;
	text: Y.Text;
	persistence: LocalStore;
	awareness: Presence;
	/**
	 * Resolves once the stored updates are in `doc`; rejects when they cannot be read (the
	 * database does not open, a record cannot be applied) or the entry was closed first.
	 */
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
// The text each closed note's database holds, as this page last wrote or read it: one page
// owns the databases, so it stays true until the note is opened again. Bulk readers (the search
// building its index, the mirror looking for notes in step with their files) then read each
// note's database once per page, not once each.
const storedTexts = new Map<string, string>();
// Counts the openings and clearings of each note: a stored text read while the count moved on
// may be older than the database.
const changes = new Map<string, number>();
export const changeOf = (id: string): number => changes.get(id) ?? 0;
function changed(id: string): void {
	changes.set(id, changeOf(id) + 1);
	storedTexts.delete(id);
}

/** What the note's database holds, when this page knows it without reading the database. */
export function knownStoredText(id: string): string | undefined {
	return entries.has(id) || closing.has(id) ? undefined : storedTexts.get(id);
}

/**
 * Reads what the note's database holds through `read`, and remembers it unless the note was
 * opened or cleared meanwhile.
 */
export async function rememberStoredText(
	id: string,
	read: () => Promise<string | null>
): Promise<string | null> {
	const before = changeOf(id);
	const text = await read();
	if (text !== null && changeOf(id) === before && !entries.has(id) && !closing.has(id)) {
		storedTexts.set(id, text);
	}
	return text;
}

/**
 * The page's summaries of what every note's database holds: a start reads them in one pass,
 * and every note opened here marks and settles its entry (see note-summaries.ts).
 */
export const noteSummaries = new NoteSummaries({ readStored: (id) => readStoredText(id) });

/** The note's stored text without opening it (see `NoteSummaries.storedText`); null when unknown. */
export const storedNoteText = (id: string): Promise<string | null> => noteSummaries.storedText(id);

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
	changed(id);
	const doc = new Y.Doc();
	const text = doc.getText(CONTENT);
	const journal = noteSummaries.journal(id);
	const persistence = new LocalStore(notePlace(id), doc, closing.get(id), undefined, journal);
	// A load that fails is the note page's to show; the summary stays marked and is read again.
	persistence.whenSynced.then(
		() => journal.loaded(text.toString()),
		() => {}
	);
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

/** `cleared`: the clearing of its store, when the note leaves this device (no text to remember). */
function removeEntry(note: NoteDocument, cleared?: Promise<void>): Promise<void> {
	const closed = cleared ?? note.persistence.destroy();
	const { id, persistence } = note;
	entries.delete(id);
	const text = note.text.toString();
	const opening = changeOf(id);
	note.awareness.destroy();
	note.doc.destroy();
	const after = closingUntil(id, closed);
	void after.then(() => {
		// Its database holds the text only when every change reached it.
		if (!cleared && changeOf(id) === opening && persistence.storedAll) storedTexts.set(id, text);
	});
	return after;
}

// A note closed just before the app quits may still be reading its text back for its summary
// (thousands of them after a vault was taken in): cut off there, the next start reads each such
// note's records instead. The quit waits for the closings under way, within the app's own
// time limit.
whenQuitting(() => Promise.all([...closing.values()]));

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
	const store = new LocalStore(notePlace(id), doc, closing.get(id));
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
	// Its summary goes before its database: none is left standing for a database that is gone
	// (an open note's store waits for it as it closes).
	const forgetting = noteSummaries.forget(id);
	changed(id);
	const entry = entries.get(id);
	if (entry) {
		// For every holder: the note is gone from this device.
		const cleared = entry.note.persistence.clearData();
		void removeEntry(entry.note, cleared);
		await cleared;
		return;
	}
	const doc = new Y.Doc();
	const store = new LocalStore(notePlace(id), doc, closing.get(id));
	try {
		// A database that cannot be read is deleted all the same.
		await store.whenSynced.catch(() => {});
		await forgetting;
		await store.clearData();
	} finally {
		doc.destroy();
	}
}

/** Notes moved out of the databases of earlier versions per background round, and per run. */
const MOVE_ROUND = 50;
const MOVE_RUN = 2000;

/**
 * Moves the notes that earlier versions kept in a database of their own into the shared ones,
 * a round at a time between the page's other work, up to a bound per run (the browser holds
 * on to a database it opened for a while). Open notes are left to their stores, which move
 * them as they load. Returns a function that stops it.
 */
export function moveEarlierNotesInBackground(): () => void {
	let stopped = false;
	let moved = 0;
	const round = async (): Promise<void> => {
		if (stopped || moved >= MOVE_RUN) return;
		const count = await moveEarlierNotes(
			(id) => entries.has(id) || closing.has(id),
			Math.min(MOVE_ROUND, MOVE_RUN - moved)
		);
		moved += count;
		if (count > 0) setTimeout(() => void round(), 0);
	};
	void round().catch((error: unknown) => console.error('could not move earlier notes', error));
	return () => (stopped = true);
}
