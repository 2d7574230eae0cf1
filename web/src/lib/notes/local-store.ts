// Keeps one collaborative document in the webview's browser database, so a note or the index
// opens offline with everything typed before.
//
// Every change is one appended record (cheap on each keystroke, and written once the keystroke's
// frame is drawn); the whole state is written only once enough records have piled up and the
// document has gone quiet. Several connections may
// share a database (two tabs, or a short read of a note that is being opened): each only appends,
// and a compacting connection deletes only records it has already applied.
//
// Built on lib0's IndexedDB helpers rather than a ready-made provider so that `whenSynced`
// means "loaded": the read mark and record count are known by then, and the 500th record
// reliably schedules compaction.
import * as Y from 'yjs';
import { afterNextPaint, runWaitingWork } from './after-paint';
import {
	appendRecord,
	clearPlace,
	countRecords,
	createLayout,
	deleteRecords,
	documentPlace,
	dropEarlier,
	checkRecords,
	notePlace,
	openPlace,
	readEarlier,
	readRecords,
	storeName,
	type RecordPlace
} from './note-records';
import { readRecordsText, type StoreJournal } from './note-summaries';

/** Records at which a quiet document gets its records folded into one. */
export const COMPACT_AT = 500;
/** Quiet time after the last update before folding. */
export const COMPACT_DELAY_MS = 1000;

export const INDEX_DATABASE = 'tavelo:index';

export { notePlace };

export class LocalStore {
	readonly name: string;
	readonly place: RecordPlace;
	readonly doc: Y.Doc;
	/**
	 * Resolves once the stored records are in the document. Rejects when they cannot be: the
	 * database does not open, a record cannot be applied, or the store was closed first.
	 */
	readonly whenSynced: Promise<void>;
	/** Why the stored records could not be loaded, once that is known. */
	loadError: unknown = null;

	private resolveSynced!: () => void;
	private rejectSynced!: (error: unknown) => void;
	private loaded = false;
	/** The connection, opened for the first task and again after the page was hidden. */
	private connection: Promise<IDBDatabase> | null = null;
	/** The same connection once open, for the one write made as the page goes away. */
	private db: IDBDatabase | null = null;
	/** Changes whose record is not yet known to be stored. */
	private unwritten = 0;
	/** Changes waiting for the next frame to be drawn before their records are asked for. */
	private waiting: Uint8Array[] = [];
	/** Transactions under way (the database's creation among them), ended by `suspend`. */
	private readonly pending = new Set<IDBTransaction>();
	/** Holds database work while the page is hidden. */
	private gate: Promise<void> = Promise.resolve();
	private openGate: (() => void) | null = null;
	// Database work runs one task at a time, in the order asked, so an edit made while the
	// database is still opening is written after the opening's state record, and closing waits
	// for the writes asked before it.
	private queue: Promise<void> = Promise.resolve();
	/** First key not read yet. */
	private readMark = 0;
	private count = 0;
	private closed = false;
	private closing: Promise<void> | null = null;
	private compactTimer: ReturnType<typeof setTimeout> | null = null;

	/** The document's state before the records were applied, for the opening's state record. */
	private stateBeforeLoad: Uint8Array | null = null;

	/** Told before this store first writes to its database, and as it closes (a note's summary). */
	private readonly journal: StoreJournal | undefined;

	/**
	 * `after`: work on the same database that this store's first task waits for. `preloaded`:
	 * the records read before the store existed (see `takePreloadedIndex`); they are applied as
	 * soon as they are there, and the store's own first read then asks only for newer ones.
	 * `place`: a note's place (`notePlace`), or the name of a database of the document's own.
	 */
	constructor(
		place: RecordPlace | string,
		doc: Y.Doc,
		after?: Promise<void>,
		preloaded?: Promise<PreloadedRecords | null>,
		journal?: StoreJournal
	) {
		this.place = typeof place === 'string' ? documentPlace(place) : place;
		this.name = this.place.name;
		this.doc = doc;
		this.journal = journal;
		if (after) this.queue = after.catch(() => undefined);
		this.whenSynced = new Promise((resolve, reject) => {
			this.resolveSynced = resolve;
			this.rejectSynced = reject;
		});
		// Whoever waits for the load hears of its failure; nobody waiting is no fault.
		this.whenSynced.catch(() => {});
		// The store counts as loaded only with its connection open, so that a change made the
		// moment it loads can still be written as the page goes away.
		if (preloaded)
			this.queue = this.queue
				.then(() => Promise.all([preloaded, this.connect().catch(() => null)]))
				.then(
					([found]) => this.applyPreloaded(found),
					() => undefined
				);
		this.enqueue((db) => this.load(db)).catch((error: unknown) => this.failLoad(error));
		doc.on('update', this.onUpdate);
		doc.on('destroy', this.onDocDestroy);
		liveStores.add(this);
	}

	/** Loaded, and every change since is in the database. */
	get storedAll(): boolean {
		return this.loaded && this.unwritten === 0;
	}

	/** Resolves when every change so far has been written. */
	whenWritten(): Promise<void> {
		this.appendWaiting();
		return this.queue;
	}

	/**
	 * Stops the store; the database connection closes once the writes already asked for are
	 * committed (or have failed), and the promise resolves then.
	 */
	destroy(): Promise<void> {
		if (this.closing) return this.closing;
		this.appendWaiting();
		this.closed = true;
		this.cancelCompaction();
		this.doc.off('update', this.onUpdate);
		this.doc.off('destroy', this.onDocDestroy);
		liveStores.delete(this);
		this.resume();
		if (!this.loaded) this.failLoad(new Error(`${this.name} was closed before it loaded`), false);
		this.closing = this.queue
			.then(() => this.committed())
			.then(() => {
				const db = this.db;
				return this.journal?.closing(db && (() => readRecordsText(db, this.place)));
			})
			.catch(() => undefined)
			.then(() => this.disconnect());
		return this.closing;
	}

	/** Resolves once the transactions under way have ended, committed or not. */
	private committed(): Promise<void> {
		const ending = [...this.pending].map(
			(transaction) =>
				new Promise<void>((resolve) => {
					transaction.addEventListener('complete', () => resolve());
					transaction.addEventListener('abort', () => resolve());
				})
		);
		return Promise.all(ending).then(() => {});
	}

	/** Closes the store and deletes its records; resolves once they are gone (or that failed). */
	async clearData(): Promise<void> {
		await this.destroy();
		await clearPlace(this.place).catch((error: unknown) => {
			console.error(`could not delete the local records of ${this.name}`, error);
		});
	}

	/**
	 * For a page that is hidden (unloaded, or kept in the back-forward cache): aborts what is
	 * under way and closes the connection, so that the page that follows finds the database
	 * free. What an aborted write held is written again by `resume`; everything stored stays.
	 * A page that goes away for good gets no `resume` and no later task: the whole state is
	 * written at once, in a transaction of its own that the closing connection lets finish.
	 */
	suspend(forGood = false): Promise<void> {
		if (this.openGate) return Promise.resolve();
		this.gate = new Promise((resolve) => (this.openGate = resolve));
		this.abortPending();
		const stored = forGood ? this.storeState() : Promise.resolve();
		void this.disconnect();
		return stored;
	}

	/**
	 * For a page about to be unloaded: writes the whole state now, while the page can still
	 * write. What is under way is aborted first, as WebKit drops a write that still waits behind
	 * another when the page goes. The page may live on a little (till the next one arrives); its
	 * queued writes then go on as before, and the state record holds what the aborted ones held.
	 */
	storeBeforeUnload(): void {
		if (!this.loaded || this.unwritten === 0 || this.closed || this.openGate) return;
		this.abortPending();
		void this.storeState();
	}

	private abortPending(): void {
		for (const transaction of this.pending) {
			try {
				transaction.abort();
			} catch {
				// It finished meanwhile.
			}
		}
	}

	/**
	 * Writes the whole state at once, in a transaction of its own, when changes are still on
	 * their way to the database; through the connection being opened if it is not open yet.
	 * Resolves once it is stored (or has failed).
	 */
	private storeState(): Promise<void> {
		if (this.unwritten === 0 || this.closed) return Promise.resolve();
		if (this.db) return this.writeState(this.db);
		if (!this.connection) return Promise.resolve();
		return this.connection.then(
			(db) => this.writeState(db),
			() => undefined
		);
	}

	private writeState(db: IDBDatabase): Promise<void> {
		try {
			const transaction = db.transaction([storeName(this.place)], 'readwrite');
			void appendRecord(
				transaction.objectStore(storeName(this.place)),
				this.place,
				Y.encodeStateAsUpdate(this.doc)
			).catch(() => {});
			transaction.commit();
			return new Promise((resolve) => {
				transaction.addEventListener('complete', () => resolve());
				transaction.addEventListener('abort', () => {
					console.error(`could not store the last changes of ${this.name}`, transaction.error);
					resolve();
				});
			});
		} catch (error) {
			console.error(`could not store the last changes of ${this.name}`, error);
			return Promise.resolve();
		}
	}

	/** The page is shown again: loads what others wrote meanwhile and stores the whole state. */
	resume(): void {
		const open = this.openGate;
		if (!open) return;
		this.openGate = null;
		open();
		if (this.closed) return;
		// Opened at once, so that a change made right after can be stored if the page goes.
		void this.connect().catch(() => undefined);
		this.enqueue((db) => this.load(db)).catch((error: unknown) => this.failLoad(error));
	}

	/** The first load failed: `whenSynced` says so. A later load's failure is only logged. */
	private failLoad(error: unknown, log = true): void {
		if (log) console.error(`could not load ${this.name}`, error);
		if (this.loaded || this.loadError !== null) return;
		this.loadError = error;
		this.rejectSynced(error);
	}

	private readonly onUpdate = (update: Uint8Array, origin: unknown): void => {
		if (origin === this) return;
		this.unwritten++;
		this.waiting.push(update);
		if (this.waiting.length === 1) afterNextPaint(this.appendWaiting);
	};

	/** The waiting changes, one record each, in one transaction. */
	private readonly appendWaiting = (): void => {
		const updates = this.waiting;
		if (updates.length === 0) return;
		this.waiting = [];
		this.enqueue(async (db) => {
			const store = this.begin(db);
			store.transaction.addEventListener('complete', () => (this.unwritten -= updates.length));
			for (const update of updates) {
				await appendRecord(store, this.place, update);
				this.count++;
			}
			if (this.count >= COMPACT_AT && !this.closed) this.scheduleCompaction();
		}).catch((error: unknown) => {
			console.error(`could not store a change in ${this.name}`, error);
		});
	};

	private readonly onDocDestroy = (): void => {
		void this.destroy();
	};

	private connect(): Promise<IDBDatabase> {
		this.connection ??= new Promise((resolve, reject) => {
			const request = openPlace(indexedDB, this.place);
			request.onupgradeneeded = () => {
				createLayout(request.result, this.place);
				if (request.transaction) this.track(request.transaction);
			};
			request.onsuccess = () => {
				const db = request.result;
				// Somebody deletes the database: let them.
				db.onversionchange = () => db.close();
				this.db = db;
				resolve(db);
			};
			request.onerror = () => reject(request.error ?? new Error(`could not open ${this.name}`));
		});
		return this.connection;
	}

	private disconnect(): Promise<void> {
		const connection = this.connection;
		this.connection = null;
		this.db = null;
		return (connection ?? Promise.resolve(null)).then(
			(db) => db?.close(),
			() => undefined
		);
	}

	private enqueue(task: (db: IDBDatabase) => Promise<void>): Promise<void> {
		const run = this.queue
			.then(() => this.gate)
			.then(() => this.connect())
			.then(task);
		this.queue = run.catch(() => undefined);
		return run;
	}

	private begin(db: IDBDatabase): IDBObjectStore {
		const transaction = db.transaction([storeName(this.place)], 'readwrite');
		this.track(transaction);
		return transaction.objectStore(storeName(this.place));
	}

	private track(transaction: IDBTransaction): void {
		this.pending.add(transaction);
		const done = (): boolean => this.pending.delete(transaction);
		transaction.addEventListener('complete', done);
		transaction.addEventListener('abort', done);
	}

	private async load(db: IDBDatabase): Promise<void> {
		// Every write of the store comes after its load: none reaches the database unannounced.
		await this.journal?.marked;
		// A note an earlier version kept in a database of its own is moved as it loads: read there
		// first, so that a move by another reader in between is never missed.
		let earlier: Uint8Array[] | undefined;
		if (this.place.note !== null) {
			const found = await readEarlier(this.place.note);
			if (found.kind === 'unreadable')
				throw found.error ?? new Error(`could not read ${this.name}`);
			if (found.kind === 'records') earlier = found.records;
		}
		await this.readNewRecords(db, true, earlier);
		this.stateBeforeLoad = null;
		this.markLoaded();
	}

	private markLoaded(): void {
		if (this.loaded || this.closed) return;
		this.loaded = true;
		this.resolveSynced();
	}

	/**
	 * Records read before the store was made count as its first read: they are applied, the
	 * store is loaded, and its own first read asks only for records written since.
	 */
	private applyPreloaded(found: PreloadedRecords | null): void {
		if (!found || this.closed) return;
		this.stateBeforeLoad = Y.encodeStateAsUpdate(this.doc);
		this.applyRecords(found.records);
		if (found.lastKey !== null) this.readMark = found.lastKey + 1;
		this.markLoaded();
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
	private async readNewRecords(
		db: IDBDatabase,
		appendState: boolean,
		earlier?: Uint8Array[]
	): Promise<IDBObjectStore> {
		// Records that make no document fail the load before anything is written.
		if (earlier) checkRecords(earlier);
		const store = this.begin(db);
		const read = await readRecords(store, this.place, this.readMark);
		// The rest goes out at once, with no round trip to the database between the requests,
		// which it answers in the order asked; the records are applied meanwhile.
		const written = appendState
			? appendRecord(store, this.place, this.stateBeforeLoad ?? Y.encodeStateAsUpdate(this.doc))
			: undefined;
		// A note of an earlier version: its records are copied as they are.
		const copied = Promise.all(
			(earlier ?? []).map((record) => appendRecord(store, this.place, record))
		);
		// Nothing else writes the store while this transaction lasts: the appended keys are the last.
		const appended = Promise.all([written, copied]).then(([state, moved]) =>
			[state, ...moved].filter((key) => key !== undefined)
		);
		if (earlier && this.place.note !== null) {
			const note = this.place.note;
			// Its earlier database goes once its records are in the shared one.
			store.transaction.addEventListener('complete', () => void dropEarlier(note));
		}
		if (!this.closed) this.applyRecords(earlier ? [...earlier, ...read.records] : read.records);
		const keys = await appended;
		const lastKey = keys.length > 0 ? keys[keys.length - 1] : read.lastKey;
		const count = read.count + keys.length;
		if (lastKey !== null) this.readMark = lastKey + 1;
		this.count = count;
		return store;
	}

	/**
	 * Applies records read from the database. The document encodes every transaction as one
	 * update for whoever listens to its updates, a whole long note when it is first loaded, and
	 * this store, which would only drop it, listens too: so it stops listening meanwhile. A change
	 * that somebody makes in the meantime (an observer of the loaded text) is stored with the
	 * whole state.
	 */
	private applyRecords(records: Uint8Array[]): void {
		let missed = false;
		const watch = (transaction: Y.Transaction): void => {
			if (transaction.origin !== this && changesSomething(transaction)) missed = true;
		};
		this.doc.off('update', this.onUpdate);
		this.doc.on('afterTransaction', watch);
		try {
			Y.transact(
				this.doc,
				() => records.forEach((update) => Y.applyUpdate(this.doc, update)),
				this
			);
		} finally {
			this.doc.off('afterTransaction', watch);
			if (!this.closed) this.doc.on('update', this.onUpdate);
		}
		if (missed && !this.closed) this.onUpdate(Y.encodeStateAsUpdate(this.doc), null);
	}

	private async compact(db: IDBDatabase): Promise<void> {
		const store = await this.readNewRecords(db, false);
		if (this.count < COMPACT_AT) return;
		await appendRecord(store, this.place, Y.encodeStateAsUpdate(this.doc));
		await deleteRecords(store, this.place, this.readMark);
		this.count = (await countRecords(store, this.place)).count;
	}
}

/** Whether the transaction has an update to give (reading a change, for one, makes none). */
function changesSomething(transaction: Y.Transaction): boolean {
	if (transaction.deleteSet.clients.size > 0) return true;
	for (const [client, clock] of transaction.afterState)
		if (transaction.beforeState.get(client) !== clock) return true;
	return false;
}

const liveStores = new Set<LocalStore>();

/** Records of a store read ahead of it, with the key of the last one (null for none). */
export interface PreloadedRecords {
	records: Uint8Array[];
	lastKey: number | null;
}

/**
 * The note index's records as the start page read them while the app's code was loading
 * (app.html), or undefined when it read nothing; handed out once, to the page's index store.
 */
export function takePreloadedIndex(): Promise<PreloadedRecords | null> | undefined {
	const page = globalThis as { __tavelo_index_preload?: Promise<PreloadedRecords | null> };
	const preloaded = page.__tavelo_index_preload;
	delete page.__tavelo_index_preload;
	return preloaded;
}

/** Sent by the desktop app to its page as it quits. */
export const QUIT_EVENT = 'tavelo:quit';
interface QuitDetail {
	waitFor(work: Promise<unknown>): void;
}

/**
 * Runs `work` as the desktop app quits; the app ends once what it returns has settled (or after
 * its own time limit). A page in a browser is never told.
 */
export function whenQuitting(work: () => Promise<unknown>): void {
	if (typeof addEventListener !== 'function') return;
	addEventListener(QUIT_EVENT, (event: Event) => {
		(event as CustomEvent<QuitDetail | undefined>).detail?.waitFor(work());
	});
}

/**
 * Called as the page is hidden and shown again; see `LocalStore.suspend`. Resolves once the
 * last writes of a page going away for good are stored (or have failed).
 */
export const suspendLocalStores = async (forGood = false): Promise<void> => {
	await Promise.all([...liveStores].map((store) => store.suspend(forGood)));
};
export const resumeLocalStores = (): void => liveStores.forEach((store) => store.resume());

// WebKit keeps a page it leaves (a navigation, also to the same address) in its back-forward
// cache, suspended with whatever transaction was under way, the database's first creation
// included; every request of the next page on that database then waits behind it for good, and
// the notes would never load. So a hidden page lets go of its databases.
if (typeof addEventListener === 'function') {
	// WebKit drops what a page asks of its databases once it is being unloaded: a write made
	// in `pagehide` never arrives. So the last changes are written as the page is about to go,
	// and written again in `pagehide` where that works.
	addEventListener('beforeunload', () => {
		runWaitingWork();
		liveStores.forEach((store) => store.storeBeforeUnload());
	});
	addEventListener('pagehide', (event: PageTransitionEvent) => {
		runWaitingWork();
		void suspendLocalStores(!event.persisted);
	});
	// The desktop app quits without unloading its page: it tells the page first and ends once
	// what the page hands it has settled, so the last changes are stored before the web view's
	// processes go.
	whenQuitting(() => {
		runWaitingWork();
		return suspendLocalStores(true);
	});
	addEventListener('pageshow', (event: PageTransitionEvent) => {
		if (event.persisted) resumeLocalStores();
	});
}

/** Deletes a document's records; open connections to its own database close themselves. */
export async function clearLocalDocument(place: RecordPlace | string): Promise<void> {
	await clearPlace(typeof place === 'string' ? documentPlace(place) : place);
}
