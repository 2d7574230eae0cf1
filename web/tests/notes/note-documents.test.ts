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
import { readStoredText } from '$lib/notes/stored-text';

let counter = 0;
const freshId = (): string => `note-${++counter}`;

/** Writes a note's text through a registry entry and closes it again, as the note page does. */
async function writeNote(id: string, text: string): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	note.text.insert(0, text);
	await note.persistence.whenWritten();
	closeNoteDocument(note);
}

describe('opening and closing', () => {
	it('gives every caller the one entry of a note; it closes with its last holder', async () => {
		const id = freshId();
		const first = openNoteDocument(id);
		const page = openNoteDocument(id);
		expect(page).toBe(first);
		expect(first.text).toBe(first.doc.getText('content'));
		expect(first.awareness.clientID).toBe(first.doc.clientID);
		expect(first.awareness.getLocalState()).toEqual({});
		await first.whenSynced;

		// One holder gives it back (a reconcile done with it): the other still has it.
		void closeNoteDocument(first);
		expect(hasNoteDocument(id)).toBe(true);
		expect(page.doc.isDestroyed).toBe(false);
		page.text.insert(0, 'still typing');
		expect(page.awareness.getLocalState()).toEqual({});

		await closeNoteDocument(page);
		expect(hasNoteDocument(id)).toBe(false);
		expect(page.doc.isDestroyed).toBe(true);
		expect(first.awareness.getLocalState()).toBeNull();

		const second = openNoteDocument(id);
		expect(second).not.toBe(first);
		expect(second.doc.clientID).not.toBe(first.doc.clientID);
		await second.whenSynced;
		expect(second.text.toString()).toBe('still typing');
		// A hold of an entry that is gone gives back nothing of the new one.
		void closeNoteDocument(first);
		expect(hasNoteDocument(id)).toBe(true);
		closeNoteDocument(second);
		expect(hasNoteDocument(id)).toBe(false);
	});

	it('a note cleared under its holders is gone for all; their later closes touch no new entry', async () => {
		const id = freshId();
		const held = openNoteDocument(id);
		await held.whenSynced;
		held.text.insert(0, 'to forget');
		await clearLocalNote(id);
		expect(hasNoteDocument(id)).toBe(false);
		expect(held.doc.isDestroyed).toBe(true);

		const fresh = openNoteDocument(id);
		await fresh.whenSynced;
		expect(fresh.text.toString()).toBe('');
		await closeNoteDocument(held);
		expect(hasNoteDocument(id)).toBe(true);
		closeNoteDocument(fresh);
	});

	// Each change is written after its frame, one transaction after the other; a note closed
	// with several still on their way and read again at once must see every one of them.
	it.each([
		[
			'opening it again',
			async (id: string) => {
				const again = openNoteDocument(id);
				await again.whenSynced;
				const text = again.text.toString();
				closeNoteDocument(again);
				return text;
			}
		],
		['readNoteTextOnce', (id: string) => readNoteTextOnce(id)],
		['readStoredText', (id: string) => readStoredText(id)]
	])('a note closed with writes under way reads whole by %s', async (_, read) => {
		const id = freshId();
		const note = openNoteDocument(id);
		await note.whenSynced;
		for (const word of ['one ', 'two ', 'three ', 'four']) {
			note.text.insert(note.text.length, word);
			// Asks for the write now, as a drawn frame does, without waiting for it.
			void note.persistence.whenWritten();
		}
		const closed = closeNoteDocument(note);
		expect(await read(id)).toBe('one two three four');
		await closed;
	});

	it('reopens a note with the text typed before', async () => {
		const id = freshId();
		await writeNote(id, '# Groceries\n\n- oat milk');
		const again = openNoteDocument(id);
		await again.whenSynced;
		expect(again.text.toString()).toBe('# Groceries\n\n- oat milk');
		closeNoteDocument(again);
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
		expect(hasNoteDocument(open)).toBe(true);
		const again = openNoteDocument(open);
		expect(again).toBe(entry);
		closeNoteDocument(again);
		expect(await readNoteText(closed)).toBe('stored');
		expect(hasNoteDocument(closed)).toBe(false);
		closeNoteDocument(entry);
		expect(hasNoteDocument(open)).toBe(false);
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
		closeNoteDocument(entry);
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
		closeNoteDocument(reopened);
	});
});
