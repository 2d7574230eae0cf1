// The notes' summaries over the real note registry, local stores and browser databases (an
// in-memory IndexedDB of the browser's API). A "start" is a fresh summaries object of a new
// session over the same databases, as the next page would make.
import 'fake-indexeddb/auto';
import * as Y from 'yjs';
import { describe, expect, it, vi } from 'vitest';
import { createMirrorBases } from '$lib/mirror/mirror-bases';
import { createMirrorSync } from '$lib/mirror/mirror-sync';
import { formatMirrorFile } from '$lib/mirror/vault-file';
import {
	SUMMARY_DATABASE,
	NoteSummaries,
	textDigest,
	type SummaryEntry
} from '$lib/notes/note-summaries';
import {
	clearLocalNote,
	closeNoteDocument,
	hasNoteDocument,
	noteClosed,
	noteSummaries,
	openNoteDocument,
	readNoteTextOnce
} from '$lib/notes/note-documents';
import { LocalStore, notePlace } from '$lib/notes/local-store';
import { createNoteIndex } from '$lib/notes/note-index';
import { readStoredText } from '$lib/notes/stored-text';

let counter = 0;
const freshId = (): string => `00000000-0000-4000-9000-${String(++counter).padStart(12, '0')}`;
const CREATED = '2024-05-01T09:30:00.000Z';

/** The summaries as the next start reads them; `live`: the sessions still running. */
function nextStart(live: string[] = [], readStored = (id: string) => readStoredText(id)) {
	return new NoteSummaries({
		session: `start-${++counter}`,
		liveSessions: async () => (writer) => live.includes(writer),
		readStored,
		storage: null
	});
}

/**
 * The note's text as the next start trusts it. Its stamp, read alone by another start, must say
 * the same: the digest of that text, or nothing when no text is trusted.
 */
async function trusted(id: string, live: string[] = []): Promise<string | undefined> {
	const text = (await nextStart(live).readAll()).get(id);
	const stamp = (await nextStart(live).stamps()).get(id);
	expect(stamp).toBe(text === undefined ? undefined : textDigest(text));
	return text;
}

/** Opens the note, changes it with `change`, and closes it again (its summary settles). */
async function edit(id: string, change: (text: Y.Text, doc: Y.Doc) => void): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	change(note.text, note.doc);
	await closeNoteDocument(note);
}

function rawEntries(): Promise<Map<string, unknown>> {
	return new Promise((resolve, reject) => {
		const open = indexedDB.open(SUMMARY_DATABASE);
		open.onerror = () => reject(open.error);
		open.onsuccess = () => {
			const db = open.result;
			const store = db.transaction('summaries').objectStore('summaries');
			const keys = store.getAllKeys();
			const values = store.getAll();
			values.onsuccess = () => {
				db.close();
				resolve(new Map(keys.result.map((key, i) => [String(key), values.result[i]])));
			};
		};
	});
}

/** Writes an entry as the summaries do, its stamp with it (only a whole, unmarked one has one). */
function putRaw(id: string, value: unknown): Promise<void> {
	const entry = value as Partial<SummaryEntry>;
	const whole =
		typeof entry.text === 'string' &&
		entry.writers?.length === 0 &&
		entry.digest === textDigest(entry.text);
	return new Promise((resolve, reject) => {
		const open = indexedDB.open(SUMMARY_DATABASE);
		open.onerror = () => reject(open.error);
		open.onsuccess = () => {
			const db = open.result;
			const transaction = db.transaction(['summaries', 'stamps'], 'readwrite');
			transaction.objectStore('summaries').put(value, id);
			if (whole) transaction.objectStore('stamps').put(entry.digest, id);
			else transaction.objectStore('stamps').delete(id);
			transaction.oncomplete = () => {
				db.close();
				resolve();
			};
		};
	});
}

describe('a summary follows every change of its note', () => {
	it('takes the text typed into a note once it closes, and trusts none while it is open', async () => {
		const id = freshId();
		const note = openNoteDocument(id);
		await note.whenSynced;
		note.text.insert(0, '# Groceries\n\nmilk');
		await note.persistence.whenWritten();
		// Being written: a start reads the note's database, which holds the typed text already.
		expect(await trusted(id)).toBeUndefined();
		expect(await nextStart().storedText(id)).toBe('# Groceries\n\nmilk');
		note.text.insert(note.text.length, ' and eggs');
		await closeNoteDocument(note);
		expect(await trusted(id)).toBe('# Groceries\n\nmilk and eggs');
		expect(noteSummaries.knownText(id)).toBe('# Groceries\n\nmilk and eggs');
	});

	it('takes the text of a note opened again while its last hold still closed', async () => {
		const id = freshId();
		const first = openNoteDocument(id);
		await first.whenSynced;
		first.text.insert(0, 'taken in from the folder');
		const closing = closeNoteDocument(first);
		// Opened by the user while the mirror's hold is on its way out.
		const again = openNoteDocument(id);
		await again.whenSynced;
		expect(again.text.toString()).toBe('taken in from the folder');
		again.text.insert(again.text.length, ', then typed');
		await closing;
		await closeNoteDocument(again);
		expect(await trusted(id)).toBe('taken in from the folder, then typed');
	});

	it('takes an update from the relay merged into the note', async () => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'mine'));
		const remote = new Y.Doc();
		remote.getText('content').insert(0, 'theirs ');
		const update = Y.encodeStateAsUpdate(remote);
		await edit(id, (_text, doc) => Y.applyUpdate(doc, update, 'relay'));
		const merged = await readNoteTextOnce(id);
		expect(merged).toContain('mine');
		expect(merged).toContain('theirs ');
		expect(await trusted(id)).toBe(merged);
	});

	it('takes a vault file taken into its note', async () => {
		const index = createNoteIndex({ newId: freshId });
		const id = freshId();
		index.putNote({ id, title: 'Trip', createdAt: CREATED, updatedAt: CREATED });
		await edit(id, (text) => text.insert(0, '# Trip\n\nbring a map'));
		const settings = new Map<string, unknown>([['tavelo:mirror-folder', '/vault']]);
		const mirror = createMirrorSync({
			supported: true,
			invoke: async <T>(cmd: string) => (cmd === 'mirror_write_note' ? 'Trip.md' : null) as T,
			listen: async () => {},
			settings: {
				getSetting: async <T>(key: string, fallback: T) =>
					(settings.has(key) ? settings.get(key) : fallback) as T,
				setSetting: async (key, value) => void settings.set(key, value),
				deleteSetting: async (key) => void settings.delete(key)
			},
			bases: createMirrorBases(),
			indexReady: () => index.indexReady(),
			storedNoteIds: async () => null,
			onIndexChange: (callback) => index.onIndexChange(callback),
			listNotes: () => index.listNotes(),
			getNote: (noteId) => index.getNote(noteId),
			putNote: (record) => index.putNote(record),
			putNotes: (records) => records.forEach(index.putNote),
			updateNote: (noteId, patch) => index.updateNote(noteId, patch),
			openNoteDocument,
			closeNoteDocument,
			hasNoteDocument,
			readStoredText: (noteId) => nextStart().storedText(noteId),
			getRelayCredentials: async () => null,
			syncOnce: async () => 'closed',
			relayConcurrency: 1,
			newId: freshId,
			now: () => new Date(CREATED)
		});
		const file = formatMirrorFile(id, CREATED, '', '# Trip\n\nbring a map and a torch');
		const result = await mirror.ingestMirrorFile(file, '/vault/Trip.md', {
			forceWriteBack: false
		});
		expect(result.changed).toBe(true);
		// The mirror gives the note back without waiting for it to close.
		await noteClosed(id);
		expect(await trusted(id)).toBe('# Trip\n\nbring a map and a torch');
	});

	it('keeps no summary of a note cleared from this device, open or not', async () => {
		const closed = freshId();
		const open = freshId();
		await edit(closed, (text) => text.insert(0, 'left behind'));
		await edit(open, (text) => text.insert(0, 'shared with me'));
		const note = openNoteDocument(open);
		await note.whenSynced;
		await clearLocalNote(closed);
		await clearLocalNote(open);
		const start = nextStart();
		const known = await start.readAll();
		expect(known.has(closed)).toBe(false);
		expect(known.has(open)).toBe(false);
		expect(noteSummaries.knownText(open)).toBeUndefined();
		// Nothing of the note is left to read; a note of the same id starts empty.
		await new Promise((resolve) => setTimeout(resolve, 20));
		expect(await start.storedText(closed)).toBeNull();
		await edit(closed, (text) => text.insert(0, 'again'));
		expect(await trusted(closed)).toBe('again');
	});

	it('leaves a deleted note whose database stays as true as before', async () => {
		const index = createNoteIndex({ newId: freshId });
		const id = index.createNote();
		await edit(id, (text) => text.insert(0, 'to the trash'));
		index.deleteNote(id);
		expect(await trusted(id)).toBe(await readNoteTextOnce(id));
	});
});

describe('a start', () => {
	it('reads every trusted entry in one pass, page after page', async () => {
		const ids = Array.from({ length: 1203 }, () => freshId());
		for (const [n, id] of ids.entries()) {
			const text = `note ${n}`;
			// Every 100th is still being written by a session that runs.
			const writers = n % 100 === 0 ? ['running'] : [];
			await putRaw(id, { text, digest: textDigest(text), writers, changes: 1 });
		}
		const known = await nextStart(['running']).readAll();
		for (const [n, id] of ids.entries()) {
			expect(known.get(id)).toBe(n % 100 === 0 ? undefined : `note ${n}`);
		}
	});
});

describe('stamps', () => {
	it('are made once for the entries an earlier version kept without them', async () => {
		await new Promise<void>((resolve, reject) => {
			const req = indexedDB.deleteDatabase(SUMMARY_DATABASE);
			req.onsuccess = () => resolve();
			req.onerror = () => reject(req.error);
		});
		const [kept, marked, damaged] = [freshId(), freshId(), freshId()];
		await new Promise<void>((resolve, reject) => {
			const open = indexedDB.open(SUMMARY_DATABASE, 1);
			open.onupgradeneeded = () => {
				const store = open.result.createObjectStore('summaries');
				store.put({ text: 'kept', digest: textDigest('kept'), writers: [], changes: 2 }, kept);
				store.put({ text: null, digest: '', writers: ['gone'], changes: 3 }, marked);
				store.put(
					{ text: 'damaged', digest: textDigest('other'), writers: [], changes: 1 },
					damaged
				);
			};
			open.onsuccess = () => {
				open.result.close();
				resolve();
			};
			open.onerror = () => reject(open.error);
		});
		const start = nextStart();
		const stamps = await start.stamps();
		expect([...stamps]).toEqual([[kept, textDigest('kept')]]);
		expect(await trusted(kept)).toBe('kept');

		// Deleted by another page (which makes the summaries anew): what was read from it goes too,
		// although the new one's count of changes is the same.
		await new Promise<void>((resolve, reject) => {
			const req = indexedDB.deleteDatabase(SUMMARY_DATABASE);
			req.onsuccess = () => resolve();
			req.onerror = () => reject(req.error);
		});
		expect((await start.stamps()).size).toBe(0);
	});

	it('are read again only once an entry changed, in this page or another', async () => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'first'));
		const start = nextStart();
		const reads = vi.spyOn(IDBObjectStore.prototype, 'getAll');
		try {
			const first = await start.stamps();
			expect(first.get(id)).toBe(textDigest('first'));
			// The search and the mirror both ask as the page starts: nothing changed in between.
			expect([...(await start.stamps())]).toEqual([...first]);
			expect(reads).toHaveBeenCalledTimes(1);

			// Changed through the notes' own summaries, then marked by those of another page.
			await edit(id, (text) => text.insert(text.length, ', then more'));
			expect((await start.stamps()).get(id)).toBe(textDigest('first, then more'));
			expect(reads).toHaveBeenCalledTimes(2);
			const other = nextStart();
			await other.mark(id);
			expect((await start.stamps()).get(id)).toBeUndefined();
			expect(reads).toHaveBeenCalledTimes(3);
		} finally {
			reads.mockRestore();
		}
	});
});

describe('a summary that cannot be trusted', () => {
	it('is read from the note when its writer died, and rebuilt from it', async () => {
		const id = freshId();
		// A page that wrote the note and ended without closing it.
		const gone = new NoteSummaries({
			session: 'gone',
			liveSessions: async () => () => false,
			readStored: (noteId) => readStoredText(noteId),
			storage: null
		});
		const doc = new Y.Doc();
		const store = new LocalStore(notePlace(id), doc, undefined, undefined, gone.journal(id));
		await store.whenSynced;
		doc.getText('content').insert(0, 'written before the crash');
		await store.whenWritten();

		// Still running: read each time, never rebuilt.
		expect(await nextStart(['gone']).storedText(id)).toBe('written before the crash');
		expect(await trusted(id, ['gone'])).toBeUndefined();
		// Gone: read once and rebuilt, so the start after trusts it.
		expect(await trusted(id)).toBeUndefined();
		expect(await nextStart().storedText(id)).toBe('written before the crash');
		expect(await trusted(id)).toBe('written before the crash');
		expect((await rawEntries()).get(id)).toMatchObject({ writers: [] });
		doc.destroy();
	});

	it.each([
		[
			'a text its digest does not fit',
			(text: string) => ({ text: text + '!', digest: textDigest(text), writers: [], changes: 1 })
		],
		['a text without a digest', (text: string) => ({ text, writers: [], changes: 1 })],
		[
			'a count that is not a number',
			(text: string) => ({ text, digest: textDigest(text), writers: [], changes: 'x' })
		],
		[
			'writers that are not a list',
			(text: string) => ({ text, digest: textDigest(text), writers: 'all', changes: 1 })
		],
		['no entry at all', () => 'garbage'],
		['bytes', () => new Uint8Array([1, 2, 3])]
	])('is damaged (%s): read from the note and rebuilt', async (_case, damage) => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'the real text'));
		await putRaw(id, damage('the real text'));
		const start = nextStart();
		expect((await start.readAll()).has(id)).toBe(false);
		expect(await start.storedText(id)).toBe('the real text');
		expect(await trusted(id)).toBe('the real text');
	});

	it('is stale (written past the summaries): found as the note opens, and rebuilt as it closes', async () => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'the real text'));
		const stale: SummaryEntry = {
			text: 'an older text',
			digest: textDigest('an older text'),
			writers: [],
			changes: 7
		};
		await putRaw(id, stale);
		const start = nextStart();
		expect((await start.readAll()).get(id)).toBe('an older text');
		const told: [string, string][] = [];
		start.onChange((noteId, text) => told.push([noteId, text]));
		// Opened as the note documents open a note: its store journals to the summaries.
		const journal = start.journal(id);
		const doc = new Y.Doc();
		const store = new LocalStore(notePlace(id), doc, undefined, undefined, journal);
		await store.whenSynced;
		journal.loaded(doc.getText('content').toString());
		await vi.waitFor(() => expect(told).toEqual([[id, 'the real text']]));
		expect(start.knownText(id)).toBeUndefined();
		await store.destroy();
		doc.destroy();
		expect(start.knownText(id)).toBe('the real text');
		expect(await trusted(id)).toBe('the real text');
	});

	it.each([
		['marks the note after its entry was read', false],
		['has marked the note before its entry is read', true]
	])('read from the note while a writer %s: not kept', async (_case, markFirst) => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'first'));
		await putRaw(id, { text: null, digest: '', writers: [], changes: 3 });
		let reached = (): void => {};
		const atRead = new Promise<void>((resolve) => (reached = resolve));
		let proceed = (): void => {};
		const goOn = new Promise<void>((resolve) => (proceed = resolve));
		// This page, the writer, runs all along.
		const slow = nextStart([noteSummaries.session], async (noteId) => {
			reached();
			await goOn;
			return readStoredText(noteId);
		});
		await slow.readAll();
		let note = markFirst ? openNoteDocument(id) : null;
		await note?.whenSynced;
		const reading = slow.storedText(id);
		await atRead;
		note ??= openNoteDocument(id);
		await note.whenSynced;
		// The database is read while the note is marked, before the writer's change is in.
		const text = note.text;
		proceed();
		expect(await reading).toBe('first');
		expect(await trusted(id, [noteSummaries.session])).toBeUndefined();
		text.insert(text.length, ' and second');
		await closeNoteDocument(note);
		await new Promise((resolve) => setTimeout(resolve, 20));
		// The older read did not overwrite what the writer settled.
		expect(await trusted(id)).toBe('first and second');
	});
});

describe('summaries that cannot be kept', () => {
	it('are all distrusted at the next start when a mark could not be stored', async () => {
		const id = freshId();
		await edit(id, (text) => text.insert(0, 'old'));
		const kept = new Map<string, string>();
		const storage = {
			getItem: (key: string) => kept.get(key) ?? null,
			setItem: (key: string, value: string) => void kept.set(key, value),
			removeItem: (key: string) => void kept.delete(key)
		};
		// A browser database that refuses every request.
		const refused = (): IDBOpenDBRequest => {
			const request = {} as IDBOpenDBRequest;
			setTimeout(() => (request.onerror as (() => void) | null)?.());
			return request;
		};
		const broken = new NoteSummaries({
			factory: { open: refused, deleteDatabase: refused } as unknown as IDBFactory,
			session: 'broken',
			liveSessions: async () => () => true,
			readStored: (noteId) => readStoredText(noteId),
			storage
		});
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const journal = broken.journal(id);
		const doc = new Y.Doc();
		const store = new LocalStore(notePlace(id), doc, undefined, undefined, journal);
		await store.whenSynced;
		// The note changes with its entry still saying "old".
		doc.getText('content').insert(3, ' and new');
		await store.whenWritten();
		error.mockRestore();
		expect(kept.size).toBe(1);

		const next = new NoteSummaries({
			session: 'next',
			liveSessions: async () => () => false,
			// Read past this page's memory of what it stored: the change came from elsewhere.
			readStored: (noteId) => readNoteTextOnce(noteId),
			storage
		});
		expect((await next.readAll()).has(id)).toBe(false);
		expect(kept.size).toBe(0);
		expect(await next.storedText(id)).toBe('old and new');
		expect(await trusted(id)).toBe('old and new');
		doc.destroy();
	});
});
