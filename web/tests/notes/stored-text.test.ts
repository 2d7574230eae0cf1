// Reading what the browser databases hold without opening the documents.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { readNoteTextUnopened, readStoredNoteIds, readStoredText } from '$lib/notes/stored-text';
import {
	clearLocalNote,
	closeNoteDocument,
	openNoteDocument,
	readNoteTextOnce
} from '$lib/notes/note-documents';
import { createNoteIndex } from '$lib/notes/note-index';
import { LocalStore, notePlace } from '$lib/notes/local-store';
import { noteDatabase } from '$lib/notes/note-records';
import * as Y from 'yjs';
import { noteIdOf } from './note-ids';

/** How many records the note's database holds: every write adds one. */
function storedRecords(id: string): Promise<number> {
	return new Promise((resolve, reject) => {
		const request = indexedDB.open(noteDatabase(id));
		request.onerror = () => reject(request.error);
		request.onsuccess = () => {
			const db = request.result;
			const count = db
				.transaction('records', 'readonly')
				.objectStore('records')
				.index('note')
				.count(IDBKeyRange.only(id));
			count.onsuccess = () => {
				db.close();
				resolve(count.result);
			};
		};
	});
}

describe('stored texts', () => {
	it('reads a closed note, tells nothing of a note without a database and makes none', async () => {
		const note = openNoteDocument('n1');
		await note.whenSynced;
		note.text.insert(0, 'first ');
		note.text.insert(6, 'second');
		await note.persistence.destroy();
		closeNoteDocument(note);
		expect(await readStoredText('n1')).toBe('first second');

		const names = async (): Promise<string[]> =>
			(await indexedDB.databases()).map((d) => d.name ?? '').sort();
		const before = await names();
		expect(await readStoredText('n2')).toBeNull();
		expect(await names()).toEqual(before);
		// The note is made as usual afterwards.
		const later = openNoteDocument('n2');
		await later.whenSynced;
		later.text.insert(0, 'new');
		await later.persistence.destroy();
		closeNoteDocument(later);
		expect(await readStoredText('n2')).toBe('new');
	});

	it('reads the note ids of the stored index', async () => {
		expect(await readStoredNoteIds()).toBeNull();
		const index = createNoteIndex({ openPersistence: (name, doc) => new LocalStore(name, doc) });
		await index.indexReady();
		const at = '2024-05-01T09:30:00.000Z';
		index.putNote({ id: noteIdOf('a'), title: 'A', createdAt: at, updatedAt: at });
		index.putNote({ id: noteIdOf('b'), title: 'B', createdAt: at, updatedAt: at, role: 'viewer' });
		// The index stores its changes behind them.
		let ids: string[] | null = null;
		for (let i = 0; i < 100 && ids?.length !== 2; i++) {
			await new Promise((r) => setTimeout(r, 10));
			ids = await readStoredNoteIds();
		}
		expect(ids?.sort()).toEqual([noteIdOf('a'), noteIdOf('b')].sort());
	});

	it('gives what reading the note once gives, and writes nothing to a closed note', async () => {
		const note = openNoteDocument('r1');
		await note.whenSynced;
		note.text.insert(0, 'stored 😀 text');
		await note.persistence.destroy();
		closeNoteDocument(note);
		const records = await storedRecords('r1');
		expect(await readNoteTextUnopened('r1')).toBe('stored 😀 text');
		expect(await storedRecords('r1')).toBe(records);
		// Reading it once the other way opens it, which writes.
		expect(await readNoteTextOnce('r1')).toBe('stored 😀 text');
		expect(await storedRecords('r1')).toBeGreaterThan(records);

		// An open note: what it holds now, stored yet or not.
		const open = openNoteDocument('r2');
		await open.whenSynced;
		open.text.insert(0, 'typed just now');
		expect(await readNoteTextUnopened('r2')).toBe('typed just now');
		closeNoteDocument(open);

		// No database yet: empty, as the note is.
		expect(await readNoteTextUnopened('r3')).toBe('');
	});
});

describe('stored texts this page knows', () => {
	afterEach(() => vi.restoreAllMocks());

	/** Stores a text in the note's database without the registry, as another page would have. */
	async function storedElsewhere(id: string, text: string): Promise<void> {
		const doc = new Y.Doc();
		const store = new LocalStore(notePlace(id), doc);
		await store.whenSynced;
		doc.getText('content').insert(0, text);
		await store.destroy();
		doc.destroy();
	}

	it('reads a database once: a closed note, a read before and reads at the same time', async () => {
		await storedElsewhere('k1', 'from an earlier run');
		const opens = vi.spyOn(indexedDB, 'open');
		const [a, b] = [readStoredText('k1'), readStoredText('k1')];
		expect([await a, await b]).toEqual(['from an earlier run', 'from an earlier run']);
		expect(await readNoteTextUnopened('k1')).toBe('from an earlier run');
		expect(opens).toHaveBeenCalledTimes(1);

		// Written through the registry: what it closed with is what the database holds.
		const note = openNoteDocument('k1');
		await note.whenSynced;
		note.text.insert(0, 'edited, ');
		await closeNoteDocument(note);
		opens.mockClear();
		expect(await readStoredText('k1')).toBe('edited, from an earlier run');
		expect(opens).not.toHaveBeenCalled();

		// Cleared: nothing is known any more, and nothing is there.
		await clearLocalNote('k1');
		expect(await readStoredText('k1')).toBeNull();
	});

	it('a read under way while the note is opened and edited is not taken for what it holds', async () => {
		await storedElsewhere('k2', 'old');
		const early = readStoredText('k2');
		const note = openNoteDocument('k2');
		await note.whenSynced;
		note.text.insert(3, ' and new');
		const closed = closeNoteDocument(note);
		expect(await early).toBe('old');
		await closed;
		expect(await readStoredText('k2')).toBe('old and new');
		expect(await readNoteTextUnopened('k2')).toBe('old and new');
	});
});
