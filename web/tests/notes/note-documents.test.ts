// The registry of open notes over the real local store (an in-memory IndexedDB of the
// browser's API), so what one opening writes is what the next one reads.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

import {
	clearLocalNote,
	closeNoteDocument,
	hasNoteDocument,
	openNoteDocument,
	readNoteText,
	readNoteTextOnce
} from '$lib/notes/note-documents';

let counter = 0;
const freshId = (): string => `note-${++counter}`;

/** Writes a note's text through a registry entry and closes it again, as the note page does. */
async function writeNote(id: string, text: string): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	note.text.insert(0, text);
	await note.persistence.whenWritten();
	closeNoteDocument(id);
}

describe('opening and closing', () => {
	it('gives every caller the one entry of a note until it is closed', async () => {
		const id = freshId();
		const first = openNoteDocument(id);
		expect(openNoteDocument(id)).toBe(first);
		expect(first.text).toBe(first.doc.getText('content'));
		expect(first.awareness.clientID).toBe(first.doc.clientID);
		expect(first.awareness.getLocalState()).toEqual({});
		await first.whenSynced;

		closeNoteDocument(id);
		expect(hasNoteDocument(id)).toBe(false);
		expect(first.awareness.getLocalState()).toBeNull();
		closeNoteDocument(id); // nothing left to close

		const second = openNoteDocument(id);
		expect(second).not.toBe(first);
		expect(second.doc.clientID).not.toBe(first.doc.clientID);
		closeNoteDocument(id);
	});

	it('reopens a note with the text typed before', async () => {
		const id = freshId();
		await writeNote(id, '# Groceries\n\n- oat milk');
		const again = openNoteDocument(id);
		await again.whenSynced;
		expect(again.text.toString()).toBe('# Groceries\n\n- oat milk');
		closeNoteDocument(id);
	});
});

describe('reading', () => {
	it('readNoteText leaves an open note open and a closed note closed', async () => {
		const open = freshId();
		const closed = freshId();
		await writeNote(closed, 'stored');
		const entry = openNoteDocument(open);
		entry.text.insert(0, 'typed');

		expect(await readNoteText(open)).toBe('typed');
		expect(openNoteDocument(open)).toBe(entry);
		expect(await readNoteText(closed)).toBe('stored');
		expect(hasNoteDocument(closed)).toBe(false);
		closeNoteDocument(open);
	});

	it('readNoteTextOnce reads the open entry, or a stored note without opening an entry', async () => {
		const id = freshId();
		await writeNote(id, 'from the store');
		expect(await readNoteTextOnce(id)).toBe('from the store');
		expect(hasNoteDocument(id)).toBe(false);

		const entry = openNoteDocument(id);
		await entry.whenSynced;
		entry.text.insert(0, 'unsaved ');
		expect(await readNoteTextOnce(id)).toBe('unsaved from the store');
		closeNoteDocument(id);
		expect(await readNoteTextOnce(freshId())).toBe('');
	});
});

describe('clearing', () => {
	it.each([
		['open', true],
		['closed', false]
	])('clearLocalNote of a %s note leaves an empty note behind', async (_, keepOpen) => {
		const id = freshId();
		await writeNote(id, 'to forget');
		if (keepOpen) await openNoteDocument(id).whenSynced;

		await clearLocalNote(id);
		expect(hasNoteDocument(id)).toBe(false);
		const reopened = openNoteDocument(id);
		await reopened.whenSynced;
		expect(reopened.text.toString()).toBe('');
		closeNoteDocument(id);
	});
});
