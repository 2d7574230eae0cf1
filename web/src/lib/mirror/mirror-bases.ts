// The merge bases: for each note, the body last written to or read from its vault file, in a
// browser database of its own. Without a database nothing is remembered, and every file that
// differs from its note is taken as the file's version.
//
// Beside a base, when the note's text and its file's body were that very base: the file's path
// and token then, and the digest of the note's text. A start whose note still has that text and
// whose file still holds those bytes knows the two are in step without reading either.

export const BASES_DATABASE = 'tavelo:mirror-bases';
const STORE = 'bodies';
const AGREED = 'agreed';

/** Note and file in step on the base: the file's path and token, the note text's digest. */
export interface Agreed {
	path: string;
	token: string;
	note: string;
}

const isAgreed = (value: unknown): value is Agreed =>
	typeof value === 'object' &&
	value !== null &&
	typeof (value as Agreed).path === 'string' &&
	typeof (value as Agreed).token === 'string' &&
	typeof (value as Agreed).note === 'string';

export interface MirrorBases {
	read(id: string): Promise<string | null>;
	/** Reads the bases of many notes in one go, so that later reads of them are answered at once. */
	preload(ids: string[]): Promise<void>;
	/**
	 * Held at once (later reads see it); resolves once it is stored. `agreed` when the note's
	 * text and the file's body are this body now; without it, what was agreed before goes.
	 */
	write(id: string, body: string, agreed?: Agreed): Promise<void>;
	/** The note's text and its file's body are its base now, as `agreed` says. */
	agree(id: string, agreed: Agreed): Promise<void>;
	/** Every note's agreement with its file, in one read; empty when there is no database. */
	agreements(): Promise<Map<string, Agreed>>;
	remove(id: string): Promise<void>;
	/** Resolves once every change made so far is stored (or was dropped). */
	stored(): Promise<void>;
}

/** A change of a note's base and agreement; `undefined` leaves that one as it is. */
interface Change {
	body?: string | null;
	agreed?: Agreed | null;
}

function request<T>(
	run: (store: IDBObjectStore) => IDBRequest<T>,
	db: IDBDatabase,
	mode: IDBTransactionMode
): Promise<T> {
	return new Promise((resolve, reject) => {
		const transaction = db.transaction(STORE, mode);
		const req = run(transaction.objectStore(STORE));
		transaction.oncomplete = () => resolve(req.result);
		transaction.onerror = () => reject(transaction.error);
		transaction.onabort = () => reject(transaction.error);
	});
}

/** Never fails: a change that cannot be stored is dropped (with its agreement, in one go). */
function commit(db: IDBDatabase, changes: Map<string, Change>): Promise<void> {
	return new Promise((resolve) => {
		try {
			const transaction = db.transaction([STORE, AGREED], 'readwrite');
			const bodies = transaction.objectStore(STORE);
			const agreements = transaction.objectStore(AGREED);
			for (const [id, { body, agreed }] of changes) {
				if (body === null) bodies.delete(id);
				else if (body !== undefined) bodies.put(body, id);
				if (agreed === null) agreements.delete(id);
				else if (agreed !== undefined) agreements.put(agreed, id);
			}
			transaction.oncomplete = () => resolve();
			transaction.onerror = () => resolve();
			transaction.onabort = () => resolve();
		} catch {
			resolve();
		}
	});
}

function open(factory: IDBFactory | undefined): Promise<IDBDatabase | null> {
	if (!factory) return Promise.resolve(null);
	return new Promise((resolve) => {
		try {
			const req = factory.open(BASES_DATABASE, 2);
			req.onupgradeneeded = () => {
				if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE);
				// Nothing is agreed yet after an earlier version: the next reconcile reads every file.
				if (!req.result.objectStoreNames.contains(AGREED)) req.result.createObjectStore(AGREED);
			};
			req.onsuccess = () => resolve(req.result);
			req.onerror = () => resolve(null);
			req.onblocked = () => resolve(null);
		} catch {
			resolve(null);
		}
	});
}

/** From this many bases wanted at once, the whole store is read in one go. */
export const READ_ALL_FROM = 200;

/** Opened once, on first use; every failure reads as no base and drops the write. */
export function createMirrorBases(
	factory: () => IDBFactory | undefined = () => globalThis.indexedDB
): MirrorBases {
	let db: Promise<IDBDatabase | null> | undefined;
	const database = (): Promise<IDBDatabase | null> => (db ??= open(factory()));
	// What was read or written in this page; the page is the database's only writer.
	const known = new Map<string, string | null>();
	const asBase = (value: unknown): string | null => (typeof value === 'string' ? value : null);
	// The changes not yet stored (a null removes the entry). They go to the database a batch at a
	// time, in one transaction, while the next batch gathers: every transaction costs a flush to
	// disk, and taking in thousands of files writes a base for every one.
	let pending = new Map<string, Change>();
	let gathering: Promise<void> | null = null;
	let written: Promise<void> = Promise.resolve();
	function store(id: string, change: Change): Promise<void> {
		if (change.body !== undefined) known.set(id, change.body);
		pending.set(id, { ...pending.get(id), ...change });
		if (!gathering) {
			gathering = written.then(async () => {
				gathering = null;
				const changes = pending;
				pending = new Map();
				const found = await database();
				if (found) await commit(found, changes);
			});
			written = gathering;
		}
		return gathering;
	}
	return {
		async read(id) {
			if (known.has(id)) return known.get(id) ?? null;
			const found = await database();
			if (!found) return null;
			try {
				const value = asBase(await request((s) => s.get(id), found, 'readonly'));
				if (!known.has(id)) known.set(id, value);
				return known.get(id) ?? null;
			} catch {
				return null;
			}
		},
		async preload(ids) {
			const wanted = ids.filter((id) => !known.has(id));
			const found = await database();
			if (!found || wanted.length === 0) return;
			try {
				const values = await new Promise<unknown[]>((resolve, reject) => {
					const transaction = found.transaction(STORE, 'readonly');
					const store = transaction.objectStore(STORE);
					if (wanted.length >= READ_ALL_FROM) {
						// Thousands of reads each answer with an event of their own, and each waits
						// its turn behind the page's other work: all of them come in two.
						const keys = store.getAllKeys();
						const bodies = store.getAll();
						transaction.oncomplete = () => {
							const byId = new Map<IDBValidKey, unknown>();
							keys.result.forEach((key, i) => byId.set(key, bodies.result[i]));
							resolve(wanted.map((id) => byId.get(id)));
						};
					} else {
						const requests = wanted.map((id) => store.get(id));
						transaction.oncomplete = () => resolve(requests.map((r) => r.result));
					}
					transaction.onerror = () => reject(transaction.error);
					transaction.onabort = () => reject(transaction.error);
				});
				wanted.forEach((id, i) => {
					if (!known.has(id)) known.set(id, asBase(values[i]));
				});
			} catch {
				// Read one by one later.
			}
		},
		write: (id, body, agreed) => store(id, { body, agreed: agreed ?? null }),
		agree: (id, agreed) => store(id, { agreed }),
		async agreements() {
			const found = await database();
			const agreed = new Map<string, Agreed>();
			if (!found) return agreed;
			try {
				await written;
				const [keys, values] = await new Promise<[IDBValidKey[], unknown[]]>((resolve, reject) => {
					const transaction = found.transaction(AGREED, 'readonly');
					const store = transaction.objectStore(AGREED);
					const keys = store.getAllKeys();
					const values = store.getAll();
					transaction.oncomplete = () => resolve([keys.result, values.result]);
					transaction.onerror = () => reject(transaction.error);
					transaction.onabort = () => reject(transaction.error);
				});
				keys.forEach((key, i) => {
					if (typeof key === 'string' && isAgreed(values[i])) agreed.set(key, values[i]);
				});
			} catch {
				// Nothing known to be in step: every file is read.
			}
			return agreed;
		},
		remove: (id) => store(id, { body: null, agreed: null }),
		stored: () => written
	};
}
