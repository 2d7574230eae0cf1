// Notes kept in the shared databases, and notes of earlier versions (a database per note) moved
// into them, against an in-memory IndexedDB of the browser's API. What is stored is read back
// through connections of its own, as another window of the app would see it.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import {
	COMPACT_AT,
	COMPACT_DELAY_MS,
	LocalStore,
	clearLocalDocument,
	notePlace
} from '$lib/notes/local-store';
import {
	earlierNoteDatabase,
	forgetEarlierList,
	moveEarlierNotes,
	noteDatabase,
	readPlaceRecords
} from '$lib/notes/note-records';
import { noteIdOf } from './note-ids';

let counter = 0;
const freshId = (): string => noteIdOf(`records-${++counter}`);

/** Two new note ids whose records share one database. */
function neighbours(): [string, string] {
	const first = freshId();
	for (;;) {
		const second = freshId();
		if (noteDatabase(second) === noteDatabase(first)) return [first, second];
	}
}

function request<T>(req: IDBRequest<T>): Promise<T> {
	return new Promise((resolve, reject) => {
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error);
	});
}

/** The note's records in its shared database, as another connection sees them. */
async function sharedRecords(id: string): Promise<Uint8Array[]> {
	const db = await request(indexedDB.open(noteDatabase(id)));
	try {
		const index = db.transaction('records', 'readonly').objectStore('records').index('note');
		const values = await request(index.getAll(IDBKeyRange.only(id)));
		return values.map((value: { update: Uint8Array }) => value.update);
	} finally {
		db.close();
	}
}

function textOf(records: Uint8Array[] | null): string | null {
	if (!records) return null;
	const doc = new Y.Doc();
	records.forEach((record) => Y.applyUpdate(doc, record));
	return doc.getText('content').toString();
}

/** Writes `text` into the document stored at `place`, through a store of its own. */
async function write(place: Parameters<typeof clearLocalDocument>[0], text: string): Promise<void> {
	const doc = new Y.Doc();
	const store = new LocalStore(place, doc);
	await store.whenSynced;
	doc.getText('content').insert(0, text);
	await store.destroy();
	doc.destroy();
}

/** The note's text as a store opened on it now loads it. */
async function opened(id: string): Promise<string> {
	const doc = new Y.Doc();
	const store = new LocalStore(notePlace(id), doc);
	await store.whenSynced;
	const text = doc.getText('content').toString();
	await store.destroy();
	doc.destroy();
	return text;
}

async function databaseNames(): Promise<string[]> {
	return (await indexedDB.databases()).map((info) => info.name ?? '');
}

/** A note as an earlier version stored it: a database of its own. */
async function writeEarlier(id: string, text: string): Promise<void> {
	await write(earlierNoteDatabase(id), text);
	forgetEarlierList();
}

afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('notes in a shared database', () => {
	it('keep their own records through compaction and clearing', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const [busy, quiet] = neighbours();
		await write(notePlace(quiet), 'the quiet note');
		const quietRecords = await sharedRecords(quiet);

		const doc = new Y.Doc();
		const text = doc.getText('content');
		const store = new LocalStore(notePlace(busy), doc);
		await store.whenSynced;
		for (let i = 0; i < COMPACT_AT; i++) text.insert(text.length, 'a');
		await store.whenWritten();
		expect((await sharedRecords(busy)).length).toBeGreaterThan(COMPACT_AT);
		vi.advanceTimersByTime(COMPACT_DELAY_MS);
		await store.whenWritten();
		expect(await sharedRecords(busy)).toEqual([Y.encodeStateAsUpdate(doc)]);
		expect(await sharedRecords(quiet)).toEqual(quietRecords);
		await store.destroy();
		vi.useRealTimers();

		expect(await opened(busy)).toBe('a'.repeat(COMPACT_AT));
		await clearLocalDocument(notePlace(busy));
		expect(await sharedRecords(busy)).toEqual([]);
		expect(await opened(busy)).toBe('');
		expect(await opened(quiet)).toBe('the quiet note');
		// The notes' databases are the shared ones, none of a note's own.
		const names = (await databaseNames()).filter((name) => name.startsWith('tavelo:note'));
		expect(names).toContain(noteDatabase(busy));
		expect(names.every((name) => /^tavelo:notes:[0-9a-f]$/.test(name))).toBe(true);
	});
});

describe('a note of an earlier version', () => {
	it('is moved as it is opened: the text once, its old database gone', async () => {
		const id = freshId();
		await writeEarlier(id, 'written by an earlier version');
		expect(await databaseNames()).toContain(earlierNoteDatabase(id));
		// Read without writing, it is found where it is.
		expect(textOf(await readPlaceRecords(notePlace(id), indexedDB))).toBe(
			'written by an earlier version'
		);

		const doc = new Y.Doc();
		const store = new LocalStore(notePlace(id), doc);
		await store.whenSynced;
		expect(doc.getText('content').toString()).toBe('written by an earlier version');
		doc.getText('content').insert(0, 'Then: ');
		await store.destroy();
		await vi.waitFor(async () =>
			expect(await databaseNames()).not.toContain(earlierNoteDatabase(id))
		);
		expect(await opened(id)).toBe('Then: written by an earlier version');
		expect(textOf(await sharedRecords(id))).toBe('Then: written by an earlier version');
	});

	it('is moved in the background unless open; an unreadable one stays as it is', async () => {
		const [closed, open, broken] = [freshId(), freshId(), freshId()];
		await writeEarlier(closed, 'a closed note');
		await writeEarlier(open, 'an open note');
		await writeEarlier(broken, 'text before the garbage');
		const db = await request(indexedDB.open(earlierNoteDatabase(broken)));
		const transaction = db.transaction('updates', 'readwrite');
		await request(transaction.objectStore('updates').add(new Uint8Array([1, 2, 3, 250])));
		db.close();
		forgetEarlierList();
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});

		// A reader at the same time finds the note whether it is moved yet or not.
		const [moved, during] = await Promise.all([
			moveEarlierNotes((id) => id === open, 10),
			readPlaceRecords(notePlace(closed), indexedDB)
		]);
		expect(moved).toBe(1);
		expect(textOf(during)).toBe('a closed note');
		expect(textOf(await sharedRecords(closed))).toBe('a closed note');
		const names = await databaseNames();
		expect(names).not.toContain(earlierNoteDatabase(closed));
		expect(names).toContain(earlierNoteDatabase(open));
		expect(names).toContain(earlierNoteDatabase(broken));
		expect(errors).toHaveBeenCalled();

		// Its store moves the open one; the broken one fails to load and keeps its database.
		expect(await opened(open)).toBe('an open note');
		const brokenDoc = new Y.Doc();
		const brokenStore = new LocalStore(notePlace(broken), brokenDoc);
		await expect(brokenStore.whenSynced).rejects.toBeTruthy();
		await brokenStore.destroy();
		expect(await databaseNames()).toContain(earlierNoteDatabase(broken));
		expect(await moveEarlierNotes(() => false, 10)).toBe(0);
		expect(await databaseNames()).not.toContain(earlierNoteDatabase(open));
	});
});
