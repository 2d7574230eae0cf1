// The local store as its page goes away: the desktop app quitting, or the page being unloaded.
// The page's own events are dispatched on a stand-in for the window, registered before the store's
// module is loaded, as a page registers them.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';

const page = new EventTarget();
Object.assign(globalThis, { addEventListener: page.addEventListener.bind(page) });
const { LocalStore, QUIT_EVENT } = await import('$lib/notes/local-store');
const { afterNextPaint } = await import('$lib/notes/after-paint');

const IMPORTED = 300;
let counter = 0;

/** An opened store whose document gets one map entry per imported file, in one go. */
async function importMany(): Promise<{
	name: string;
	store: InstanceType<typeof LocalStore>;
	doc: Y.Doc;
}> {
	counter++;
	const name = `tavelo:test-leaving-${counter}`;
	const doc = new Y.Doc();
	const store = new LocalStore(name, doc);
	await store.whenSynced;
	const notes = doc.getMap('notes');
	for (let i = 0; i < IMPORTED; i++) notes.set(`note-${i}`, { title: `File ${i}` });
	return { name, store, doc };
}

/** The entries stored now, read through a connection of another page. */
async function storedEntries(name: string): Promise<number> {
	const db = await new Promise<IDBDatabase>((resolve, reject) => {
		const open = indexedDB.open(name);
		open.onsuccess = () => resolve(open.result);
		open.onerror = () => reject(open.error);
	});
	try {
		const records = await new Promise<Uint8Array[]>((resolve, reject) => {
			const request = db.transaction('updates', 'readonly').objectStore('updates').getAll();
			request.onsuccess = () => resolve(request.result as Uint8Array[]);
			request.onerror = () => reject(request.error);
		});
		const doc = new Y.Doc();
		records.forEach((record) => Y.applyUpdate(doc, record));
		return doc.getMap('notes').size;
	} finally {
		db.close();
	}
}

describe('LocalStore as its page goes away', () => {
	it('stores everything before the app quits, and says when it is done', async () => {
		const { name } = await importMany();
		const work: Promise<unknown>[] = [];
		page.dispatchEvent(
			new CustomEvent(QUIT_EVENT, { detail: { waitFor: (p: Promise<unknown>) => work.push(p) } })
		);
		expect(work).toHaveLength(1);
		await Promise.all(work);
		expect(await storedEntries(name)).toBe(IMPORTED);
	});

	it('stores everything at once as the page is about to be unloaded, not behind its queue', async () => {
		const { name, store } = await importMany();
		page.dispatchEvent(new Event('beforeunload'));
		// Read while most of the one-by-one writes are still queued: the unloaded page would
		// never get to them.
		expect(await storedEntries(name)).toBe(IMPORTED);
		// The page lives on until the next one arrives; its queued writes still go through.
		await store.whenWritten();
		await store.destroy();
		expect(await storedEntries(name)).toBe(IMPORTED);
	});

	const leaving: [string, () => Promise<unknown>][] = [
		[
			'quits',
			async () => {
				const work: Promise<unknown>[] = [];
				page.dispatchEvent(
					new CustomEvent(QUIT_EVENT, {
						detail: { waitFor: (p: Promise<unknown>) => work.push(p) }
					})
				);
				await Promise.all(work);
			}
		],
		['is unloaded', async () => page.dispatchEvent(new Event('beforeunload'))]
	];
	it.each(leaving)(
		'runs the work that waits for the next frame first when the app %s, and stores what it changed',
		async (_, leave) => {
			const { name, doc } = await importMany();
			// As the note page's record of a keystroke, still waiting for its frame.
			afterNextPaint(() => doc.getMap('notes').set('typed', { title: 'Typed just now' }));
			await leave();
			expect(await storedEntries(name)).toBe(IMPORTED + 1);
		}
	);
});
