// The open notes of this page. Every note's text is a collaborative document of its own, kept
// in its own browser database; one registry entry per note means everything that has a note
// open at the same time (the note page, the mirror, the assistant) edits one document.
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

const entries = new Map<string, NoteDocument>();

export function hasNoteDocument(id: string): boolean {
	return entries.has(id);
}

export function openNoteDocument(id: string): NoteDocument {
	const existing = entries.get(id);
	if (existing) return existing;
	const doc = new Y.Doc();
	const text = doc.getText(CONTENT);
	const persistence = new LocalStore(noteDatabaseName(id), doc);
	const entry: NoteDocument = {
		id,
		doc,
		text,
		persistence,
		awareness: createPresence(doc),
		whenSynced: persistence.whenSynced
	};
	entries.set(id, entry);
	return entry;
}

/** Ends the entry for every holder: the registry does not count users. */
export function closeNoteDocument(id: string): void {
	const entry = entries.get(id);
	if (!entry) return;
	entries.delete(id);
	entry.awareness.destroy();
	void entry.persistence.destroy();
	entry.doc.destroy();
}

export async function readNoteText(id: string): Promise<string> {
	const wasOpen = entries.has(id);
	const entry = openNoteDocument(id);
	try {
		await entry.whenSynced;
		return entry.text.toString();
	} finally {
		// Only when still ours: somebody may have closed and reopened it meanwhile.
		if (!wasOpen && entries.get(id) === entry) closeNoteDocument(id);
	}
}

/**
 * Reads a note without leaving anything open: for going through many notes one after another
 * (the search index, the assistant's context) without filling the registry.
 */
export async function readNoteTextOnce(id: string): Promise<string> {
	const entry = entries.get(id);
	if (entry) {
		await entry.whenSynced;
		return entry.text.toString();
	}
	const doc = new Y.Doc();
	const store = new LocalStore(noteDatabaseName(id), doc);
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
		const cleared = entry.persistence.clearData();
		closeNoteDocument(id);
		await cleared;
		return;
	}
	const doc = new Y.Doc();
	const store = new LocalStore(noteDatabaseName(id), doc);
	try {
		await store.whenSynced;
		await store.clearData();
	} finally {
		doc.destroy();
	}
}
