// Keeps one collaborative document in the webview's browser database, so a note or the index
// opens offline with everything typed before.
//
// Every change is one appended record (cheap on each keystroke); the whole state is written only
// once enough records have piled up and the document has gone quiet. Several connections may
// share a database (two tabs, or a short read of a note that is being opened): each only appends,
// and a compacting connection deletes only records it has already applied.
//
// Built on lib0's IndexedDB helpers rather than a ready-made provider so that `whenSynced`
// means "loaded": the read mark and record count are known by then, and the 500th record
// reliably schedules compaction.
import * as idb from 'lib0/indexeddb';
import * as Y from 'yjs';

const UPDATES = 'updates';
const CUSTOM = 'custom';

/** Records at which a quiet document gets its records folded into one. */
export const COMPACT_AT = 500;
/** Quiet time after the last update before folding. */
export const COMPACT_DELAY_MS = 1000;

export const INDEX_DATABASE = 'tavelo:index';

export function noteDatabaseName(noteId: string): string {
	return `tavelo:note:${noteId}`;
}

export class LocalStore {
	readonly name: string;
	readonly doc: Y.Doc;
	/** Resolves once the stored records are in the document; never, if closed before that. */
	readonly whenSynced: Promise<void>;

	private readonly db: Promise<IDBDatabase>;
	// Database work runs one task at a time, in the order asked, so an edit made while the
	// database is still opening is written after the opening's state record, and closing waits
	// for the writes asked before it.
	private queue: Promise<void>;
	/** First key not read yet. */
	private readMark = 0;
	private count = 0;
	private closed = false;
	private closing: Promise<void> | null = null;
	private compactTimer: ReturnType<typeof setTimeout> | null = null;

	constructor(name: string, doc: Y.Doc) {
		this.name = name;
		this.doc = doc;
		this.db = idb.openDB(name, (db) =>
			idb.createStores(db, [[UPDATES, { autoIncrement: true }], [CUSTOM]])
		);
		const loaded = this.db.then((db) => this.readNewRecords(db, true));
		this.queue = loaded.then(
			() => undefined,
			() => undefined
		);
		this.whenSynced = loaded.then(() => (this.closed ? new Promise<void>(() => {}) : undefined));
		doc.on('update', this.onUpdate);
		doc.on('destroy', this.onDocDestroy);
	}

	/** Resolves when every write asked for so far has been done. */
	whenWritten(): Promise<void> {
		return this.queue;
	}

	/** Stops the store; the database connection closes after the writes already asked for. */
	destroy(): Promise<void> {
		if (this.closing) return this.closing;
		this.closed = true;
		this.cancelCompaction();
		this.doc.off('update', this.onUpdate);
		this.doc.off('destroy', this.onDocDestroy);
		this.closing = this.queue
			.then(() => this.db)
			.then(
				(db) => db.close(),
				() => undefined
			);
		return this.closing;
	}

	/** Closes the store and asks for its database to be deleted (without waiting for that). */
	async clearData(): Promise<void> {
		await this.destroy();
		idb.deleteDB(this.name).catch((error: unknown) => {
			console.error(`could not delete local database ${this.name}`, error);
		});
	}

	private readonly onUpdate = (update: Uint8Array, origin: unknown): void => {
		if (origin === this) return;
		this.enqueue(async (db) => {
			const [store] = idb.transact(db, [UPDATES]);
			await append(store, update);
			this.count++;
			if (this.count >= COMPACT_AT && !this.closed) this.scheduleCompaction();
		}).catch((error: unknown) => {
			console.error(`could not store a change in ${this.name}`, error);
		});
	};

	private readonly onDocDestroy = (): void => {
		void this.destroy();
	};

	private enqueue(task: (db: IDBDatabase) => Promise<void>): Promise<void> {
		const run = this.queue.then(() => this.db).then(task);
		this.queue = run.catch(() => undefined);
		return run;
	}

	private scheduleCompaction(): void {
		this.cancelCompaction();
		this.compactTimer = setTimeout(() => {
			this.compactTimer = null;
			this.enqueue((db) => this.compact(db)).catch((error: unknown) => {
				console.error(`could not compact ${this.name}`, error);
			});
		}, COMPACT_DELAY_MS);
	}

	private cancelCompaction(): void {
		if (this.compactTimer !== null) clearTimeout(this.compactTimer);
		this.compactTimer = null;
	}

	/**
	 * Reads the records at or past the read mark and applies them, in one read-write
	 * transaction, whose store is returned for further work in the same transaction. On opening,
	 * the document's current state is appended first, so that what was in memory before the
	 * load survives even if the document's own updates never reach the database.
	 */
	private async readNewRecords(db: IDBDatabase, appendState: boolean): Promise<IDBObjectStore> {
		const [store] = idb.transact(db, [UPDATES]);
		const records: Uint8Array[] = await idb.getAll(
			store,
			idb.createIDBKeyRangeLowerBound(this.readMark, false)
		);
		if (appendState) await append(store, Y.encodeStateAsUpdate(this.doc));
		if (!this.closed) {
			Y.transact(
				this.doc,
				() => records.forEach((update) => Y.applyUpdate(this.doc, update)),
				this
			);
		}
		const lastKey: number | null = await idb.getLastKey(store);
		if (lastKey !== null) this.readMark = lastKey + 1;
		this.count = await idb.count(store);
		return store;
	}

	private async compact(db: IDBDatabase): Promise<void> {
		const store = await this.readNewRecords(db, false);
		if (this.count < COMPACT_AT) return;
		await append(store, Y.encodeStateAsUpdate(this.doc));
		await idb.del(store, idb.createIDBKeyRangeUpperBound(this.readMark, true));
		this.count = await idb.count(store);
	}
}

// Records are raw update bytes; lib0's own helper is typed for ArrayBuffer values only.
function append(store: IDBObjectStore, update: Uint8Array): Promise<number> {
	return idb.rtop(store.add(update));
}

/** Deletes a document's database without opening it; open connections to it close themselves. */
export async function clearLocalDocument(name: string): Promise<void> {
	await idb.deleteDB(name);
}
