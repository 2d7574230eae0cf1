// What the browser databases of the notes and of the index hold, read without opening them as
// documents: nothing joins the registry of open notes and nothing is written. The mirror's
// reconcile reads the notes of thousands of files this way to find those already in step with
// their file, and the search builds from them at every start (opening each note instead costs a
// write to its database, and thousands of those hold up every other user of the databases).
import { documentPlace, inDocument, notePlace, readPlaceRecords } from './note-records';
import {
	CONTENT,
	changeOf,
	hasNoteDocument,
	knownStoredText,
	noteClosed,
	noteSummaries,
	readNoteTextOnce,
	rememberStoredText
} from './note-documents';
import { INDEX_STORE_NAME } from './note-index';
import { isNoteId } from './note-id';

// Reads of the page's databases under way, by note id: a read asked for while one runs, with
// the note neither opened nor cleared since it began, is that one.
const reading = new Map<string, { change: number; text: Promise<string | null> }>();

/**
 * The stored text of the note, or null when it cannot be told: no database (none is made), a
 * database of another layout, or any failure. A note closed a moment ago is read once its last
 * writes are in; one this page already knows the stored text of is not read again.
 */
export async function readStoredText(
	id: string,
	factory: IDBFactory | undefined = globalThis.indexedDB
): Promise<string | null> {
	await noteClosed(id);
	if (factory !== globalThis.indexedDB) return readText(id, factory);
	const known = knownStoredText(id);
	if (known !== undefined) return known;
	const change = changeOf(id);
	const running = reading.get(id);
	if (running && running.change === change) return running.text;
	const text = rememberStoredText(id, () => readText(id, factory));
	const entry = { change, text };
	reading.set(id, entry);
	void text.then(() => {
		if (reading.get(id) === entry) reading.delete(id);
	});
	return text;
}

async function readText(id: string, factory: IDBFactory | undefined): Promise<string | null> {
	const updates = await readPlaceRecords(notePlace(id), factory);
	return updates && inDocument(updates, (doc) => doc.getText(CONTENT).toString());
}

/**
 * The note's text as `readNoteTextOnce` gives it, but without opening it when the note is not
 * open: from its summary, else read from its database without writing to it. Only a note that
 * cannot be read so (no database yet, another layout) is opened for the read.
 */
export async function readNoteTextUnopened(id: string): Promise<string> {
	if (!hasNoteDocument(id)) {
		const stored = await noteSummaries.storedText(id);
		// Opened meanwhile: the open document may hold more than its database yet.
		if (stored !== null && !hasNoteDocument(id)) return stored;
	}
	return readNoteTextOnce(id);
}

/** The note ids of the records in the stored index, or null when it cannot be told. */
export async function readStoredNoteIds(
	factory: IDBFactory | undefined = globalThis.indexedDB
): Promise<string[] | null> {
	const updates = await readPlaceRecords(documentPlace(INDEX_STORE_NAME), factory);
	return updates && inDocument(updates, (doc) => [...doc.getMap('notes').keys()].filter(isNoteId));
}
