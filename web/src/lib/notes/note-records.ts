// Where a document's records live in the browser's databases. The note index and other single
// documents have a database of their own. Notes share sixteen databases ("tavelo:notes:0" to
// "tavelo:notes:f", by a hash of the note id), and each note's records are found there by its id:
// the browser keeps a folder and an SQLite file for every database and walks all of them when it
// first works out how much the origin stores, so a database per note made every start pay for
// every note, and past a few thousand notes the browser ran out of open files.
//
// Notes written by earlier versions still have a database of their own ("tavelo:note:<id>").
// Such a note is moved the first time it is read for writing, or by `moveEarlierNotes` in the
// background: its records are copied into its shared database in one transaction, and its own
// database is deleted only once that has committed. Readers read the old database before the
// shared one, so a note being moved is never read as neither.
import * as Y from 'yjs';

/** Where a document's records are: a database of its own, or a note's share of one. */
export interface RecordPlace {
	/** For messages. */
	readonly name: string;
	readonly database: string;
	/** The note whose records these are, in a database several notes share; null for its own. */
	readonly note: string | null;
}

/** The object store of a document's own database (autoincrement keys, raw update values). */
export const UPDATES = 'updates';
/** The object store of a shared database: autoincrement keys, values `{ note, update }`. */
const RECORDS = 'records';
const BY_NOTE = 'note';
const SHARED_VERSION = 1;

interface NoteRecord {
	note: string;
	update: Uint8Array;
}

export function documentPlace(database: string): RecordPlace {
	return { name: database, database, note: null };
}

/** The shared database a note's records are kept in. */
export function noteDatabase(noteId: string): string {
	// FNV-1a: stable across versions, as the name is part of what is stored.
	let hash = 0x811c9dc5;
	for (let i = 0; i < noteId.length; i++) hash = Math.imul(hash ^ noteId.charCodeAt(i), 0x01000193);
	return `tavelo:notes:${((hash >>> 0) & 15).toString(16)}`;
}

export function notePlace(noteId: string): RecordPlace {
	return { name: `note ${noteId}`, database: noteDatabase(noteId), note: noteId };
}

/** The database of its own an earlier version kept the note in. */
export function earlierNoteDatabase(noteId: string): string {
	return `tavelo:note:${noteId}`;
}

export function openPlace(factory: IDBFactory, place: RecordPlace): IDBOpenDBRequest {
	return place.note === null
		? factory.open(place.database)
		: factory.open(place.database, SHARED_VERSION);
}

/** Makes the place's stores in a database being created. */
export function createLayout(db: IDBDatabase, place: RecordPlace): void {
	if (place.note === null) {
		if (!db.objectStoreNames.contains(UPDATES))
			db.createObjectStore(UPDATES, { autoIncrement: true });
		if (!db.objectStoreNames.contains('custom')) db.createObjectStore('custom');
		return;
	}
	if (db.objectStoreNames.contains(RECORDS)) return;
	db.createObjectStore(RECORDS, { autoIncrement: true }).createIndex(BY_NOTE, BY_NOTE);
}

export function storeName(place: RecordPlace): string {
	return place.note === null ? UPDATES : RECORDS;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
	return new Promise((resolve, reject) => {
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error ?? new Error('request failed'));
	});
}

/** The keys and records of the place, in key order, from `from` on (all keys are counted). */
export async function readRecords(
	store: IDBObjectStore,
	place: RecordPlace,
	from = 0
): Promise<{ records: Uint8Array[]; lastKey: number | null; count: number }> {
	if (place.note === null) {
		const range = IDBKeyRange.lowerBound(from);
		const [records, lastKey, count] = await Promise.all([
			request(store.getAll(range)) as Promise<Uint8Array[]>,
			lastKeyOf(store),
			request(store.count())
		]);
		return { records, lastKey, count };
	}
	const index = store.index(BY_NOTE);
	const only = IDBKeyRange.only(place.note);
	// Both lists come in the index's order, which is key order within one note.
	const [values, keys] = await Promise.all([
		request(index.getAll(only)) as Promise<NoteRecord[]>,
		request(index.getAllKeys(only)) as Promise<number[]>
	]);
	const records: Uint8Array[] = [];
	keys.forEach((key, i) => {
		if (key >= from) records.push(values[i].update);
	});
	return { records, lastKey: keys.length > 0 ? keys[keys.length - 1] : null, count: keys.length };
}

/** The last key of the place and its count of records. */
export async function countRecords(
	store: IDBObjectStore,
	place: RecordPlace
): Promise<{ lastKey: number | null; count: number }> {
	if (place.note === null) {
		const [lastKey, count] = await Promise.all([lastKeyOf(store), request(store.count())]);
		return { lastKey, count };
	}
	const keys = (await request(
		store.index(BY_NOTE).getAllKeys(IDBKeyRange.only(place.note))
	)) as number[];
	return { lastKey: keys.length > 0 ? keys[keys.length - 1] : null, count: keys.length };
}

function lastKeyOf(store: IDBObjectStore): Promise<number | null> {
	return new Promise((resolve, reject) => {
		const req = store.openKeyCursor(null, 'prev');
		req.onsuccess = () => resolve(req.result ? (req.result.key as number) : null);
		req.onerror = () => reject(req.error ?? new Error('request failed'));
	});
}

/** Appends one record; resolves with its key. */
export function appendRecord(
	store: IDBObjectStore,
	place: RecordPlace,
	update: Uint8Array
): Promise<number> {
	const value = place.note === null ? update : ({ note: place.note, update } satisfies NoteRecord);
	return request(store.add(value)) as Promise<number>;
}

/** Deletes the place's records with keys below `before` (all of them without it). */
export async function deleteRecords(
	store: IDBObjectStore,
	place: RecordPlace,
	before = Infinity
): Promise<void> {
	if (place.note === null) {
		await request(store.delete(IDBKeyRange.upperBound(before, true)));
		return;
	}
	const keys = (await request(
		store.index(BY_NOTE).getAllKeys(IDBKeyRange.only(place.note))
	)) as number[];
	await Promise.all(keys.filter((key) => key < before).map((key) => request(store.delete(key))));
}

/** What a database of earlier versions held: no such database, its records, or a failure. */
export type EarlierRecords =
	| { kind: 'none' }
	| { kind: 'records'; records: Uint8Array[] }
	| { kind: 'unreadable'; error: unknown };

type Opened = { db: IDBDatabase } | { none: true } | { error: unknown };

/** Opens a database that exists, making none: a database being created is given up. */
function openExisting(open: () => IDBOpenDBRequest): Promise<Opened> {
	return new Promise((resolve) => {
		let req: IDBOpenDBRequest;
		try {
			req = open();
		} catch (error) {
			return resolve({ error });
		}
		let created = false;
		// No database: aborting its creation leaves none behind.
		req.onupgradeneeded = () => {
			created = true;
			req.transaction?.abort();
		};
		req.onerror = (event) => {
			event.preventDefault();
			resolve(created ? { none: true } : { error: req.error });
		};
		req.onsuccess = () => resolve({ db: req.result });
	});
}

/**
 * The records of a document's own database, read without writing: none when there is no such
 * database (none is made) or it has no updates store.
 */
export async function readOwnDatabase(name: string, factory: IDBFactory): Promise<EarlierRecords> {
	const opened = await openExisting(() => factory.open(name));
	if ('none' in opened) return { kind: 'none' };
	if ('error' in opened) return { kind: 'unreadable', error: opened.error };
	const { db } = opened;
	return new Promise((resolve) => {
		const done = (result: EarlierRecords): void => {
			db.close();
			resolve(result);
		};
		if (!db.objectStoreNames.contains(UPDATES)) return done({ kind: 'none' });
		try {
			const transaction = db.transaction(UPDATES, 'readonly');
			const all = transaction.objectStore(UPDATES).getAll();
			transaction.oncomplete = () => done({ kind: 'records', records: all.result as Uint8Array[] });
			transaction.onabort = () => done({ kind: 'unreadable', error: transaction.error });
		} catch (error) {
			done({ kind: 'unreadable', error });
		}
	});
}

/**
 * The records of the place read without writing (the note's earlier database first, then its
 * share of the shared one); null when it has none anywhere or cannot be read.
 */
export async function readPlaceRecords(
	place: RecordPlace,
	factory: IDBFactory | undefined
): Promise<Uint8Array[] | null> {
	if (!factory) return null;
	if (place.note === null) {
		const own = await readOwnDatabase(place.database, factory);
		return own.kind === 'records' ? own.records : null;
	}
	const earlier = await readEarlier(place.note, factory);
	if (earlier.kind === 'unreadable') return null;
	const shared = await readShared(place, factory);
	if (shared === undefined) return null;
	const records = [...(earlier.kind === 'records' ? earlier.records : []), ...(shared ?? [])];
	return records.length > 0 || earlier.kind === 'records' || shared !== null ? records : null;
}

/** The note's records in its shared database: null with no database, undefined on failure. */
async function readShared(
	place: RecordPlace,
	factory: IDBFactory
): Promise<Uint8Array[] | null | undefined> {
	const opened = await openExisting(() => openPlace(factory, place));
	if ('none' in opened) return null;
	if ('error' in opened) return undefined;
	const { db } = opened;
	try {
		const transaction = db.transaction(RECORDS, 'readonly');
		const { records, count } = await readRecords(transaction.objectStore(RECORDS), place);
		return count > 0 ? records : null;
	} catch {
		return undefined;
	} finally {
		db.close();
	}
}

// The notes that may still have a database of an earlier version, as the browser listed its
// databases once for this page: undefined until the list is in (the browser takes seconds to
// list ten thousand databases, and nothing waits for it but the background move), null
// without one. Until then, and without one, every note is looked for.
let earlierNotes: Promise<Set<string> | null> | null = null;
let earlierKnown: Set<string> | null | undefined;
const EARLIER_PREFIX = earlierNoteDatabase('');

function listEarlierNotes(factory: IDBFactory): Promise<Set<string> | null> {
	earlierNotes ??= (async () => {
		if (typeof factory.databases !== 'function') return null;
		try {
			const names = (await factory.databases()).map((info) => info.name ?? '');
			return new Set(
				names
					.filter((name) => name.startsWith(EARLIER_PREFIX))
					.map((name) => name.slice(EARLIER_PREFIX.length))
			);
		} catch {
			return null;
		}
	})();
	const listing = earlierNotes;
	void listing.then((listed) => {
		if (earlierNotes === listing) earlierKnown = listed;
	});
	return listing;
}

/** Forgets the list of earlier databases (for a page whose databases were changed behind it). */
export function forgetEarlierList(): void {
	earlierNotes = null;
	earlierKnown = undefined;
}

/** The records of the note's earlier database, when it may have one. */
export async function readEarlier(
	noteId: string,
	factory: IDBFactory = globalThis.indexedDB
): Promise<EarlierRecords> {
	if (earlierKnown === undefined) void listEarlierNotes(factory);
	const listed = earlierKnown;
	if (listed && !listed.has(noteId)) return { kind: 'none' };
	const name = earlierNoteDatabase(noteId);
	const found = await readOwnDatabase(name, factory);
	if (found.kind === 'none') {
		listed?.delete(noteId);
		// WebKit keeps an empty database behind a look that found none; it holds nothing.
		void request(factory.deleteDatabase(name) as IDBRequest<unknown>).catch(() => {});
	}
	return found;
}

/**
 * The note's earlier database is no longer needed (its records are in the shared one): deletes
 * it. A failure is only logged: the database is moved again, which changes nothing.
 */
export async function dropEarlier(
	noteId: string,
	factory: IDBFactory = globalThis.indexedDB
): Promise<void> {
	try {
		await request(factory.deleteDatabase(earlierNoteDatabase(noteId)) as IDBRequest<unknown>);
		earlierKnown?.delete(noteId);
	} catch (error) {
		console.error(`could not delete the earlier database of note ${noteId}`, error);
	}
}

function openForWriting(place: RecordPlace, factory: IDBFactory): Promise<IDBDatabase> {
	return new Promise<IDBDatabase>((resolve, reject) => {
		const req = openPlace(factory, place);
		req.onupgradeneeded = () => createLayout(req.result, place);
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error ?? new Error(`could not open ${place.database}`));
	});
}

/** What `read` finds in a document made of the records; null when they make none. */
export function inDocument<T>(records: Uint8Array[], read: (doc: Y.Doc) => T): T | null {
	const doc = new Y.Doc();
	try {
		Y.transact(doc, () => records.forEach((record) => Y.applyUpdate(doc, record)));
		return read(doc);
	} catch {
		return null;
	} finally {
		doc.destroy();
	}
}

/** Throws when the records do not make a document (the note cannot be read). */
export function checkRecords(records: Uint8Array[]): void {
	const doc = new Y.Doc();
	try {
		Y.transact(doc, () => records.forEach((record) => Y.applyUpdate(doc, record)));
	} finally {
		doc.destroy();
	}
}

/**
 * Moves up to `limit` notes out of their earlier databases, one at a time, skipping those
 * `isOpen` (their store moves them as it loads). A database that cannot be read stays as it
 * is. Resolves with the count of earlier databases done with (moved, or found empty or gone).
 */
export async function moveEarlierNotes(
	isOpen: (noteId: string) => boolean,
	limit: number,
	factory: IDBFactory = globalThis.indexedDB
): Promise<number> {
	const listed = await listEarlierNotes(factory);
	if (!listed) return 0;
	let moved = 0;
	for (const noteId of [...listed]) {
		if (moved >= limit) break;
		if (isOpen(noteId) || unmovable.has(noteId)) continue;
		if (await moveEarlier(noteId, factory)) moved++;
		else unmovable.add(noteId);
	}
	return moved;
}

// Notes whose earlier database could not be read: not tried again by this page.
const unmovable = new Set<string>();

/** Whether the note's earlier database is done with; false when it cannot be read. */
async function moveEarlier(noteId: string, factory: IDBFactory): Promise<boolean> {
	const earlier = await readEarlier(noteId, factory);
	if (earlier.kind === 'unreadable') {
		console.error(`could not read the earlier database of note ${noteId}`, earlier.error);
		return false;
	}
	if (earlier.kind === 'none') return true;
	try {
		checkRecords(earlier.records);
	} catch (error) {
		console.error(`could not read the earlier database of note ${noteId}`, error);
		return false;
	}
	const place = notePlace(noteId);
	try {
		// Copied as they are, in one transaction: all of them or none.
		await writeShared(place, factory, (store) => {
			for (const record of earlier.records) void appendRecord(store, place, record).catch(() => {});
		});
	} catch (error) {
		console.error(`could not move note ${noteId} to ${place.database}`, error);
		return false;
	}
	await dropEarlier(noteId, factory);
	return true;
}

/** Runs `work` in one read-write transaction of the place's shared database; resolves once committed. */
async function writeShared(
	place: RecordPlace,
	factory: IDBFactory,
	work: (store: IDBObjectStore) => void
): Promise<void> {
	const db = await openForWriting(place, factory);
	try {
		const transaction = db.transaction(RECORDS, 'readwrite');
		const done = new Promise<void>((resolve, reject) => {
			transaction.oncomplete = () => resolve();
			transaction.onabort = () => reject(transaction.error ?? new Error('aborted'));
		});
		work(transaction.objectStore(RECORDS));
		await done;
	} finally {
		db.close();
	}
}

/** Deletes every record of the place: its database, or the note's records and earlier database. */
export async function clearPlace(
	place: RecordPlace,
	factory: IDBFactory = globalThis.indexedDB
): Promise<void> {
	if (place.note === null) {
		await request(factory.deleteDatabase(place.database) as IDBRequest<unknown>);
		return;
	}
	await writeShared(place, factory, (store) => void deleteRecords(store, place).catch(() => {}));
	await dropEarlier(place.note, factory);
}
