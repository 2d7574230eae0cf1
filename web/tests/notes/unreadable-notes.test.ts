// A note whose browser database cannot be read (a record no document can take, or a database
// the browser refuses to open) settles every wait on it with the failure, so the search, the push
// and deletion go on with the other notes. Real registry, local store, search, sync client and
// tree model over an in-memory IndexedDB of the browser's API, against the scripted relay.
import 'fake-indexeddb/auto';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import { createActivityLog } from '$lib/activity';
import {
	LocalStore,
	clearLocalNote,
	closeNoteDocument,
	createNoteIndex,
	hasNoteDocument,
	notePlace,
	openNoteDocument,
	readNoteText,
	readNoteTextOnce,
	readNoteTextUnopened
} from '$lib/notes';
import { noteDatabase } from '$lib/notes/note-records';
import { NoteSearch } from '$lib/search/note-search';
import { createSyncClient } from '$lib/sync';
import { NoteTreeModel } from '$lib/tree';
import { ScriptedRelay, nodeWebSocket, relayFrame } from '../sync/scripted-relay';
import { noteIdOf } from './note-ids';

let counter = 0;
/** A new note id, of a database no earlier test made the browser refuse. */
function freshId(): string {
	for (;;) {
		const id = noteIdOf(`unreadable-${++counter}`);
		if (!refused.has(noteDatabase(id))) return id;
	}
}

/** Writes the note's database as an earlier run of the app (or another window) did. */
async function writeNote(id: string, text: string): Promise<void> {
	const doc = new Y.Doc();
	const store = new LocalStore(notePlace(id), doc);
	await store.whenSynced;
	doc.getText('content').insert(0, text);
	await store.destroy();
	doc.destroy();
}

function request<T>(req: IDBRequest<T>): Promise<T> {
	return new Promise((resolve, reject) => {
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error);
	});
}

/** A note whose database holds its text and then one record that is not an update. */
async function withGarbageRecord(id: string): Promise<void> {
	await writeNote(id, 'text before the garbage');
	const db = await request(indexedDB.open(noteDatabase(id)));
	const transaction = db.transaction('records', 'readwrite');
	await request(
		transaction.objectStore('records').add({ note: id, update: new Uint8Array([1, 2, 3, 250]) })
	);
	db.close();
}

// Databases the browser refuses to open (as WebKit does past its limit of open files): the
// request fails with an error event. Every note of such a database is unreadable.
const refused = new Set<string>();
let realOpen: IDBFactory['open'];
beforeAll(() => {
	realOpen = indexedDB.open.bind(indexedDB);
	vi.spyOn(indexedDB, 'open').mockImplementation((name: string, version?: number) =>
		// The database exists at version 2: asking for version 1 fails with a VersionError.
		refused.has(name) ? realOpen(name, 1) : realOpen(name, version)
	);
});
afterAll(() => vi.restoreAllMocks());

async function withRefusedOpen(id: string): Promise<void> {
	await writeNote(id, 'text the browser will not hand out');
	const db = await request(realOpen(noteDatabase(id), 2));
	db.close();
	refused.add(noteDatabase(id));
}

const cases = [
	{ name: 'a garbage record', make: withGarbageRecord },
	{ name: 'a refused open', make: withRefusedOpen }
];

let relay: ScriptedRelay | null = null;
afterEach(async () => {
	await relay?.stop();
	relay = null;
});

describe.each(cases)('a note with $name', ({ make }) => {
	it('settles every load with the failure, each time it is opened', async () => {
		const id = freshId();
		await make(id);
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		for (let attempt = 0; attempt < 2; attempt++) {
			const note = openNoteDocument(id);
			await expect(note.whenSynced).rejects.toBeTruthy();
			expect(note.persistence.loadError).toBeTruthy();
			await closeNoteDocument(note);
		}
		await expect(readNoteText(id)).rejects.toBeTruthy();
		await expect(readNoteTextOnce(id)).rejects.toBeTruthy();
		await expect(readNoteTextUnopened(id)).rejects.toBeTruthy();
		expect(hasNoteDocument(id)).toBe(false);
		errors.mockRestore();
	});

	it("the search's first build ends, leaves it out and finds the others", async () => {
		const broken = freshId();
		const healthy = freshId();
		await make(broken);
		await writeNote(healthy, 'a healthy walrus');
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const search = new NoteSearch({
			indexReady: async () => {},
			listNotes: () => [
				{ id: broken, title: 'Broken' },
				{ id: healthy, title: 'Healthy' }
			],
			onIndexChange: () => () => {},
			storedTexts: async () => new Map(),
			readNoteText: readNoteTextUnopened
		});
		const release = search.acquire();
		await search.ready();
		expect((await search.store.search('walrus')).map((hit) => hit.id)).toEqual([healthy]);
		expect(search.has(broken)).toBe(false);
		release();
		errors.mockRestore();
	});

	it('the push logs "failed" for it, syncs the others and completes', async () => {
		const broken = freshId();
		const healthy = freshId();
		await make(broken);
		await writeNote(healthy, 'pushed text');
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const info = vi.spyOn(console, 'info').mockImplementation(() => {});
		const scripted = (relay = await ScriptedRelay.start());
		scripted.onFrame = (socket, frame) => {
			if (socket.frames.length !== 3) return;
			socket.send(relayFrame(frame.name!, 0, 0, Y.encodeStateVector(new Y.Doc())));
			socket.send(relayFrame(frame.name!, 0, 1, Y.encodeStateAsUpdate(new Y.Doc())));
		};
		const sync = createSyncClient({
			syncUrl: () => scripted.url,
			getSession: async () => ({
				data: {
					user: { id: 'user-1', email: 'ada@example.org', emailVerified: true, name: 'Ada' },
					session: { token: 'token-1' }
				},
				error: null
			}),
			indexDocument: () => new Y.Doc(),
			indexReady: async () => {},
			markIndexSynced: () => {},
			listNoteIds: () => [broken, healthy],
			openNoteDocument,
			closeNoteDocument,
			hasNoteDocument,
			webSocket: nodeWebSocket
		});
		const push = sync.pushLocalNotes();
		await push;
		const lines = info.mock.calls.filter(([tag]) => String(tag).startsWith('[sync-diagnostics]'));
		const results = Object.fromEntries(
			lines
				.filter(([tag]) => tag === '[sync-diagnostics] local note push finished')
				.map(([, data]) => [data.noteId, data.result])
		);
		expect(results).toEqual({ [broken]: 'failed', [healthy]: 'synced' });
		expect(lines.at(-1)?.[0]).toBe('[sync-diagnostics] local note push completed');
		// The next call is a new push, not the old one.
		expect(sync.pushLocalNotes()).not.toBe(push);
		await sync.pushLocalNotes();
		info.mockRestore();
		errors.mockRestore();
	});

	it('"Delete note" removes it and records the deletion, without its text', async () => {
		const id = freshId();
		await make(id);
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const index = createNoteIndex({
			openPersistence: (store, doc) => new LocalStore(`${store}:${id}`, doc)
		});
		await index.indexReady();
		const now = new Date().toISOString();
		index.putNote({ id, title: 'Broken', createdAt: now, updatedAt: now });
		const items = new Map<string, string>();
		const log = createActivityLog({
			storage: { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) }
		});
		const model = new NoteTreeModel(index, {
			readNoteText,
			clearLocalNote,
			recordDeleted: (n) => log.recordDeleted(n),
			recordLeft: (n) => log.recordLeft(n),
			sharingAvailable: () => false,
			leaveSharedNote: async () => {},
			trashMirroredNote: async () => {}
		});
		expect(index.getNote(id)).toMatchObject({ title: 'Broken' });
		await model.remove(id);
		expect(index.getNote(id)).toBeUndefined();
		expect(log.listActivity().map((entry) => [entry.type, entry.noteId, entry.title])).toEqual([
			['note_deleted', id, 'Broken']
		]);
		model.dispose();
		errors.mockRestore();
	});
});
