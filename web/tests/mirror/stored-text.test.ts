// Reading what the browser databases hold without opening the documents.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';

import { readStoredNoteIds, readStoredText } from '$lib/mirror/stored-text';
import { closeNoteDocument, openNoteDocument } from '$lib/notes/note-documents';
import { createNoteIndex } from '$lib/notes/note-index';
import { LocalStore } from '$lib/notes/local-store';

describe('stored texts', () => {
	it('reads a closed note, tells nothing of a note without a database and makes none', async () => {
		const note = openNoteDocument('n1');
		await note.whenSynced;
		note.text.insert(0, 'first ');
		note.text.insert(6, 'second');
		await note.persistence.destroy();
		closeNoteDocument('n1');
		expect(await readStoredText('n1')).toBe('first second');

		expect(await readStoredText('n2')).toBeNull();
		expect((await indexedDB.databases()).map((d) => d.name)).not.toContain('tavelo:note:n2');
		// The note is made as usual afterwards.
		const later = openNoteDocument('n2');
		await later.whenSynced;
		later.text.insert(0, 'new');
		await later.persistence.destroy();
		closeNoteDocument('n2');
		expect(await readStoredText('n2')).toBe('new');
	});

	it('reads the note ids of the stored index', async () => {
		expect(await readStoredNoteIds()).toBeNull();
		const index = createNoteIndex({ openPersistence: (name, doc) => new LocalStore(name, doc) });
		await index.indexReady();
		const at = '2024-05-01T09:30:00.000Z';
		index.putNote({ id: 'a', title: 'A', createdAt: at, updatedAt: at });
		index.putNote({ id: 'b', title: 'B', createdAt: at, updatedAt: at, role: 'viewer' });
		// The index stores its changes behind them.
		let ids: string[] | null = null;
		for (let i = 0; i < 100 && ids?.length !== 2; i++) {
			await new Promise((r) => setTimeout(r, 10));
			ids = await readStoredNoteIds();
		}
		expect(ids?.sort()).toEqual(['a', 'b']);
	});
});
