// The local store against an in-memory IndexedDB of the same API as the browser's. Records are
// read back through a separate connection, as another window of the app would see them.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import {
	COMPACT_AT,
	COMPACT_DELAY_MS,
	LocalStore,
	clearLocalDocument,
	resumeLocalStores,
	suspendLocalStores
} from '$lib/notes/local-store';

let counter = 0;
function freshName(): string {
	counter++;
	return `tavelo:test-${counter}`;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
	return new Promise((resolve, reject) => {
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error);
	});
}

/** The database as another connection sees it. */
async function inspect(
	name: string
): Promise<{ version: number; stores: string[]; records: Uint8Array[] }> {
	const db = await request(indexedDB.open(name));
	try {
		const tx = db.transaction('updates', 'readonly');
		const records = await request(tx.objectStore('updates').getAll());
		return { version: db.version, stores: [...db.objectStoreNames], records };
	} finally {
		db.close();
	}
}

async function open(name: string, doc = new Y.Doc()): Promise<LocalStore> {
	const store = new LocalStore(name, doc);
	await store.whenSynced;
	return store;
}

/** The note's text as a fresh connection reads it from the database. */
async function storedText(name: string): Promise<string> {
	const doc = new Y.Doc();
	await (await open(name, doc)).destroy();
	return doc.getText('content').toString();
}

/** A new database holding `text`, and its records as another connection reads them. */
async function storedWith(text: string): Promise<{ name: string; records: Uint8Array[] }> {
	const name = freshName();
	const doc = new Y.Doc();
	const store = await open(name, doc);
	doc.getText('content').insert(0, text);
	await store.destroy();
	return { name, records: (await inspect(name)).records };
}

afterEach(() => {
	vi.useRealTimers();
});

describe('LocalStore', () => {
	it('creates the database layout and appends the state on every opening', async () => {
		const name = freshName();
		const firstDoc = new Y.Doc();
		const first = await open(name, firstDoc);
		expect(await inspect(name)).toEqual({
			version: 1,
			stores: ['custom', 'updates'],
			records: [new Uint8Array([0, 0])]
		});
		firstDoc.getText('content').insert(0, 'stored. ');
		await first.destroy();

		// A document that already holds text before its store opens: the opening's record is
		// that state alone, written before the stored records are applied.
		const doc = new Y.Doc();
		doc.getText('content').insert(0, 'typed before loading');
		const before = Y.encodeStateAsUpdate(doc);
		const second = await open(name, doc);
		const { records } = await inspect(name);
		expect(records).toHaveLength(3);
		expect(records[2]).toEqual(before);
		expect(doc.getText('content').toString()).toContain('stored. ');
		await second.destroy();

		// Nothing changed, yet the opening still adds its record.
		const third = await open(name);
		expect((await inspect(name)).records).toHaveLength(4);
		await third.destroy();
	});

	it('takes records read ahead of it as its first read, and then reads only newer ones', async () => {
		const { name, records: ahead } = await storedWith('read ahead');
		// Written by another window after the read ahead.
		const otherDoc = new Y.Doc();
		const other = await open(name, otherDoc);
		otherDoc.getText('content').insert(0, 'then ');
		await other.destroy();

		const doc = new Y.Doc();
		let release!: (found: { records: Uint8Array[]; lastKey: number }) => void;
		const preloaded = new Promise<{ records: Uint8Array[]; lastKey: number }>(
			(resolve) => (release = resolve)
		);
		const store = new LocalStore(name, doc, undefined, preloaded);
		release({ records: ahead, lastKey: ahead.length });
		await store.whenSynced;
		expect(doc.getText('content').toString()).toBe('read ahead');
		await store.whenWritten();
		expect(doc.getText('content').toString()).toBe('then read ahead');
		// The opening's record holds the state from before anything was applied, as always.
		const { records } = await inspect(name);
		expect(records.at(-1)).toEqual(new Uint8Array([0, 0]));
		await store.destroy();
		expect(await storedText(name)).toBe('then read ahead');

		// Nothing read ahead: the store reads everything itself.
		const later = new Y.Doc();
		const plain = new LocalStore(name, later, undefined, Promise.resolve(null));
		await plain.whenSynced;
		expect(later.getText('content').toString()).toBe('then read ahead');
		await plain.destroy();
	});

	it('restores the text on reopening, with remote and local changes alike', async () => {
		const name = freshName();
		const doc = new Y.Doc();
		const store = await open(name, doc);
		doc.getText('content').insert(0, 'hello');
		const remote = new Y.Doc();
		Y.applyUpdate(remote, Y.encodeStateAsUpdate(doc));
		remote.getText('content').insert(5, ' world');
		Y.applyUpdate(doc, Y.encodeStateAsUpdate(remote, Y.encodeStateVector(doc)), 'relay');
		await store.destroy();
		// The opening, the local edit and the relay's update.
		expect((await inspect(name)).records).toHaveLength(3);

		expect(await storedText(name)).toBe('hello world');
	});

	it('stores a change that an observer of the loaded text makes while the load is applied', async () => {
		const name = freshName();
		const firstDoc = new Y.Doc();
		const first = await open(name, firstDoc);
		firstDoc.getText('content').insert(0, 'stored');
		await first.destroy();

		const doc = new Y.Doc();
		const text = doc.getText('content');
		text.observe(() => {
			if (!text.toString().endsWith('!')) text.insert(text.length, '!');
		});
		const store = await open(name, doc);
		expect(text.toString()).toBe('stored!');
		await store.destroy();

		expect(await storedText(name)).toBe('stored!');
	});

	it('writes the changes that wait for the next frame when it is closed before it', async () => {
		const name = freshName();
		const doc = new Y.Doc();
		const text = doc.getText('content');
		const store = await open(name, doc);
		text.insert(0, 'one');
		text.insert(3, ', two');
		await store.destroy();
		// The opening and one record per change.
		expect((await inspect(name)).records).toHaveLength(3);
		expect(await storedText(name)).toBe('one, two');
	});

	it('does not append what it applied itself, but appends everything else', async () => {
		const name = freshName();
		const doc = new Y.Doc();
		const store = await open(name, doc);
		const source = new Y.Doc();
		source.getText('content').insert(0, 'x');
		const update = Y.encodeStateAsUpdate(source);

		Y.applyUpdate(doc, update, store);
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(1);

		source.getText('content').insert(1, 'y');
		Y.applyUpdate(doc, Y.encodeStateAsUpdate(source, Y.encodeStateVector(doc)), 'someone');
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(2);
		await store.destroy();
	});

	// Fake timers drive only setTimeout here; IndexedDB keeps its real scheduling.
	it('folds the records into one after the last change, once enough have piled up', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const name = freshName();
		const doc = new Y.Doc();
		const text = doc.getText('content');
		const store = await open(name, doc);
		// One record for the opening and one per edit.
		for (let i = 0; i < COMPACT_AT - 2; i++) text.insert(text.length, 'a');
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(COMPACT_AT - 1);

		// Below the threshold nothing is scheduled.
		vi.advanceTimersByTime(COMPACT_DELAY_MS * 2);
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(COMPACT_AT - 1);

		text.insert(text.length, 'b');
		await store.whenWritten();
		vi.advanceTimersByTime(COMPACT_DELAY_MS - 1);
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(COMPACT_AT);

		// A further change puts the compaction off again.
		text.insert(text.length, 'c');
		await store.whenWritten();
		vi.advanceTimersByTime(COMPACT_DELAY_MS - 1);
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(COMPACT_AT + 1);

		vi.advanceTimersByTime(1);
		await store.whenWritten();
		const { records } = await inspect(name);
		expect(records).toEqual([Y.encodeStateAsUpdate(doc)]);
		await store.destroy();

		expect(await storedText(name)).toBe('a'.repeat(COMPACT_AT - 2) + 'bc');
	});

	it('takes in records of another connection when it compacts', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const name = freshName();
		const doc = new Y.Doc();
		const store = await open(name, doc);
		const otherDoc = new Y.Doc();
		const other = await open(name, otherDoc);
		otherDoc.getText('content').insert(0, 'from the other window');
		await other.whenWritten();

		const text = doc.getText('content');
		for (let i = 0; i < COMPACT_AT; i++) text.insert(text.length, '.');
		await store.whenWritten();
		vi.advanceTimersByTime(COMPACT_DELAY_MS);
		await store.whenWritten();

		expect(text.toString()).toContain('from the other window');
		expect((await inspect(name)).records).toEqual([Y.encodeStateAsUpdate(doc)]);
		await Promise.all([store.destroy(), other.destroy()]);
	});

	it('opens an empty document after clearing', async () => {
		const name = freshName();
		const doc = new Y.Doc();
		const store = await open(name, doc);
		doc.getText('content').insert(0, 'to be forgotten');
		await store.clearData();

		const again = new Y.Doc();
		const reopened = await open(name, again);
		expect(again.getText('content').toString()).toBe('');
		expect((await inspect(name)).records).toEqual([new Uint8Array([0, 0])]);
		await reopened.destroy();

		await clearLocalDocument(name);
		const third = new Y.Doc();
		const last = await open(name, third);
		expect((await inspect(name)).records).toEqual([new Uint8Array([0, 0])]);
		await last.destroy();
	});

	it('never reports a load that was closed before it finished: it settles as failed', async () => {
		const store = new LocalStore(freshName(), new Y.Doc());
		let synced = false;
		const settled = expect(store.whenSynced.then(() => (synced = true))).rejects.toThrow(
			'closed before it loaded'
		);
		await store.destroy();
		await settled;
		expect(synced).toBe(false);
	});

	it('stops, a pending compaction included, when its document is destroyed', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		const name = freshName();
		const doc = new Y.Doc();
		const text = doc.getText('content');
		const store = await open(name, doc);
		for (let i = 0; i < COMPACT_AT; i++) text.insert(text.length, '.');
		await store.whenWritten();
		doc.destroy();
		vi.advanceTimersByTime(COMPACT_DELAY_MS);
		await store.whenWritten();
		expect((await inspect(name)).records).toHaveLength(COMPACT_AT + 1);
	});

	// A page that is hidden (left for another, kept in the back-forward cache) must not hold its
	// databases: the next page's requests would wait behind it.
	describe('while the page is hidden', () => {
		/** Whether a version change gets through at once, as it does when no connection is open. */
		async function versionChangeGoesThrough(name: string): Promise<boolean> {
			const current = (await inspect(name)).version;
			return new Promise((resolve, reject) => {
				const request = indexedDB.open(name, current + 1);
				request.onblocked = () => resolve(false);
				request.onerror = () => reject(request.error);
				request.onsuccess = () => {
					request.result.close();
					resolve(true);
				};
			});
		}

		it('lets go of the database, and stores what changed once the page is shown again', async () => {
			const name = freshName();
			const doc = new Y.Doc();
			const text = doc.getText('content');
			const store = await open(name, doc);
			text.insert(0, 'before, ');
			// Whatever write is under way now is aborted; the state written on showing holds it.
			suspendLocalStores();
			text.insert(text.length, 'while hidden');
			expect(await versionChangeGoesThrough(name)).toBe(true);

			resumeLocalStores();
			text.insert(text.length, '; shown');
			await store.whenWritten();
			await store.destroy();
			expect(await storedText(name)).toBe('before, while hidden; shown');
		});

		it('a page going away for good stores its last changes although no queued write runs', async () => {
			const name = freshName();
			const doc = new Y.Doc();
			const text = doc.getText('content');
			await open(name, doc);
			text.insert(0, 'typed');
			await Promise.resolve();
			text.insert(text.length, ' just before leaving');
			// As on unload: the page gets no later task and is never shown again.
			suspendLocalStores(true);
			expect(await versionChangeGoesThrough(name)).toBe(true);

			expect(await storedText(name)).toBe('typed just before leaving');
		});

		it('a store loaded from records read ahead stores what is typed at once, also when the page goes', async () => {
			const { name, records } = await storedWith('read ahead');
			const doc = new Y.Doc();
			const preloaded = Promise.resolve({ records, lastKey: records.length });
			const store = new LocalStore(name, doc, undefined, preloaded);
			await store.whenSynced;
			// Loaded (the tree shows) and changed in the same moment the page goes away.
			doc.getText('content').insert(0, 'typed, ');
			store.storeBeforeUnload();
			suspendLocalStores(true);
			expect(await versionChangeGoesThrough(name)).toBe(true);

			expect(await storedText(name)).toBe('typed, read ahead');

			// Shown again from the back-forward cache and left at once: the same holds.
			const shownDoc = new Y.Doc();
			const again = await open(name, shownDoc);
			suspendLocalStores();
			resumeLocalStores();
			shownDoc.getText('content').insert(0, 'shown, ');
			again.storeBeforeUnload();
			suspendLocalStores(true);
			expect(await versionChangeGoesThrough(name)).toBe(true);
			expect(await storedText(name)).toBe('shown, typed, read ahead');
		});

		it('loads once shown when it was hidden before its first load', async () => {
			const name = freshName();
			const earlierDoc = new Y.Doc();
			const earlier = await open(name, earlierDoc);
			earlierDoc.getText('content').insert(0, 'stored');
			await earlier.destroy();

			const doc = new Y.Doc();
			const store = new LocalStore(name, doc);
			suspendLocalStores();
			let synced = false;
			void store.whenSynced.then(() => (synced = true));
			expect(await versionChangeGoesThrough(name)).toBe(true);
			expect(synced).toBe(false);

			resumeLocalStores();
			await store.whenSynced;
			expect(doc.getText('content').toString()).toBe('stored');
			await store.destroy();
		});
	});
});
