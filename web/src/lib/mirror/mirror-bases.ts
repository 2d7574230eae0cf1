// The merge bases: for each note, the body last written to or read from its vault file, in a
// browser database of its own. Without a database nothing is remembered, and every file that
// differs from its note is taken as the file's version.

export const BASES_DATABASE = 'tavelo:mirror-bases';
const STORE = 'bodies';

export interface MirrorBases {
	read(id: string): Promise<string | null>;
	write(id: string, body: string): Promise<void>;
	remove(id: string): Promise<void>;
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

function open(factory: IDBFactory | undefined): Promise<IDBDatabase | null> {
	if (!factory) return Promise.resolve(null);
	return new Promise((resolve) => {
		try {
			const req = factory.open(BASES_DATABASE, 1);
			req.onupgradeneeded = () => {
				if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE);
			};
			req.onsuccess = () => resolve(req.result);
			req.onerror = () => resolve(null);
			req.onblocked = () => resolve(null);
		} catch {
			resolve(null);
		}
	});
}

/** Opened once, on first use; every failure reads as no base and drops the write. */
export function createMirrorBases(
	factory: () => IDBFactory | undefined = () => globalThis.indexedDB
): MirrorBases {
	let db: Promise<IDBDatabase | null> | undefined;
	const database = (): Promise<IDBDatabase | null> => (db ??= open(factory()));
	return {
		async read(id) {
			const found = await database();
			if (!found) return null;
			try {
				const value = await request((s) => s.get(id), found, 'readonly');
				return typeof value === 'string' ? value : null;
			} catch {
				return null;
			}
		},
		async write(id, body) {
			const found = await database();
			if (found) await request((s) => s.put(body, id), found, 'readwrite').catch(() => {});
		},
		async remove(id) {
			const found = await database();
			if (found) await request((s) => s.delete(id), found, 'readwrite').catch(() => {});
		}
	};
}
