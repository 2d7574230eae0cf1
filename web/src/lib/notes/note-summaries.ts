// What a start needs of every note, kept in one database of its own: each note's stored text,
// so that the search index and the mirror's check of the vault get every note in one read
// instead of reading thousands of notes' records (see note-records.ts).
//
// An entry may only be trusted while it is sure to be what the note's records hold, and
// a browser cannot write two databases in one transaction. So every store that may change a
// note's database first marks the note's entry as being written (its session among the entry's
// writers, the entry's change counter one up) and waits for that mark to be stored; only as it
// closes, with everything written, does it read the note's database back and put the text in,
// and only when no other writer marked the note meanwhile. A page that dies while a note is
// open leaves the mark behind: that note is read from its database at the next start. Each entry
// also holds a digest of its text, so that a damaged entry is never taken for a text, and a
// note's loaded text is checked against its entry whenever the note is opened anyway.
import { inDocument, readRecords, storeName, type RecordPlace } from './note-records';

/** The note's one root text (the same name as the note documents'). */
const CONTENT_ROOT = 'content';

export const SUMMARY_DATABASE = 'tavelo:note-summaries';
const SUMMARIES = 'summaries';
// Beside each trusted entry, its digest alone: a start learns which notes changed since the
// search index last saw them without reading every note's text (see `stamps`).
const STAMPS = 'stamps';
// Beside the stamps, a count that every change of an entry moves on (in its transaction), so that
// a page can tell that the stamps it read are still the stored ones without reading them again.
const GENERATION = '~generation';
const VERSION = 2;
/** Set when marks could not be stored: the next start trusts no entry before rebuilding. */
export const DISTRUST_KEY = 'tavelo:note-summaries-distrusted';
const SESSION_LOCK = 'tavelo:session:';
/** Entries read at once by a start's pass (about a megabyte of notes). */
const READ_PAGE = 500;

export interface SummaryEntry {
	/** The note's stored text; null while it is not known (being written, or to be read again). */
	text: string | null;
	digest: string;
	/** The sessions that may be writing the note's database now (or died doing so). */
	writers: string[];
	/** One up with every mark, settle and removal: a settle or rebuild that saw another count lost a race. */
	changes: number;
}

/** A short digest of a text (53 bits, two multiplicative hashes), to tell a damaged entry. */
export function textDigest(text: string): string {
	let h1 = 0xdeadbeef;
	let h2 = 0x41c6ce57;
	for (let i = 0; i < text.length; i++) {
		const c = text.charCodeAt(i);
		h1 = Math.imul(h1 ^ c, 2654435761);
		h2 = Math.imul(h2 ^ c, 1597334677);
	}
	h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
	h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
	return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36) + ':' + text.length;
}

function isEntry(value: unknown): value is SummaryEntry {
	if (typeof value !== 'object' || value === null) return false;
	const entry = value as SummaryEntry;
	return (
		(entry.text === null || typeof entry.text === 'string') &&
		typeof entry.digest === 'string' &&
		Array.isArray(entry.writers) &&
		entry.writers.every((writer) => typeof writer === 'string') &&
		Number.isSafeInteger(entry.changes)
	);
}

/**
 * The text an entry stands for, or null when it cannot be trusted: a note marked as being
 * written, by a session still running or one that died at it, is read from its database.
 */
function trustedText(value: unknown): string | null {
	if (!isEntry(value) || value.text === null || value.writers.length > 0) return null;
	return textDigest(value.text) === value.digest ? value.text : null;
}

/** What a store that writes a note's database tells the summaries (see `LocalStore`). */
export interface StoreJournal {
	/** Resolves once the note is marked as being written; nothing changes it before. */
	readonly marked: Promise<void>;
	/** The note's text as it loaded from its database. */
	loaded(text: string): void;
	/**
	 * The store is closing with every change written; `readBack` reads its stored text through
	 * its connection (null on failure), when it has one open.
	 */
	closing(readBack: (() => Promise<string | null>) | null): Promise<void>;
}

export interface SummaryOptions {
	factory?: IDBFactory;
	/** Whether a writer's session still runs (by default: it holds its session lock). */
	liveSessions?: () => Promise<(writer: string) => boolean>;
	session?: string;
	/** The note's stored text read from its records, writing nothing; null when unknown. */
	readStored: (id: string) => Promise<string | null>;
	storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
	return new Promise((resolve, reject) => {
		req.onsuccess = () => resolve(req.result);
		req.onerror = () => reject(req.error ?? new Error('request failed'));
	});
}

/** The stored count of changes; none before the first change of an entry. */
const generationOf = (stored: unknown): number => (typeof stored === 'number' ? stored : 0);

function completed(transaction: IDBTransaction): Promise<void> {
	return new Promise((resolve, reject) => {
		transaction.oncomplete = () => resolve();
		transaction.onabort = () => reject(transaction.error ?? new Error('transaction aborted'));
	});
}

function randomSession(): string {
	const bytes = new Uint8Array(12);
	crypto.getRandomValues(bytes);
	return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The sessions holding their lock now; without the Web Locks API every writer counts as live. */
async function lockedSessions(): Promise<(writer: string) => boolean> {
	const locks = (globalThis.navigator as Navigator | undefined)?.locks;
	if (!locks) return () => true;
	const held = new Set(
		((await locks.query()).held ?? []).map((lock) => lock.name ?? '').filter(Boolean)
	);
	return (writer) => held.has(SESSION_LOCK + writer);
}

/** The text of a document's stored records, read through an open connection; null on failure. */
export async function readRecordsText(db: IDBDatabase, place: RecordPlace): Promise<string | null> {
	try {
		const store = db.transaction(storeName(place), 'readonly').objectStore(storeName(place));
		const { records } = await readRecords(store, place);
		return inDocument(records, (doc) => doc.getText(CONTENT_ROOT).toString());
	} catch {
		return null;
	}
}

export class NoteSummaries {
	readonly session: string;
	#factory: IDBFactory | undefined;
	#liveSessions: () => Promise<(writer: string) => boolean>;
	#readStored: (id: string) => Promise<string | null>;
	#storage: SummaryOptions['storage'];
	#db: Promise<IDBDatabase> | null = null;
	// The texts this page knows to be stored and trusted, from the one pass and kept since.
	#trusted = new Map<string, string>();
	#pass: Promise<ReadonlyMap<string, string>> | null = null;
	// The stamps as last read, with the count they were read at.
	#stampsRead: { generation: number; keys: IDBValidKey[]; values: unknown[] } | null = null;
	// The journals of the notes this page is writing, by note id.
	#journals = new Map<string, Set<NoteJournal>>();
	// How far this page moved each entry's count on: changes by its own stores, which overlap
	// when a note is opened while another hold of it is still closing.
	#own = new Map<string, number>();
	#rebuilding = new Map<string, Promise<string | null>>();
	#changeListeners = new Set<(id: string, text: string) => void>();
	// A mark could not be stored: nothing is trusted for the rest of this page.
	#distrusted = false;
	#renewal: Promise<void> | null = null;

	constructor(options: SummaryOptions) {
		this.#factory = options.factory ?? globalThis.indexedDB;
		this.#liveSessions = options.liveSessions ?? lockedSessions;
		this.session = options.session ?? randomSession();
		this.#readStored = options.readStored;
		this.#storage =
			options.storage !== undefined
				? options.storage
				: typeof localStorage === 'undefined'
					? null
					: localStorage;
		if (!options.liveSessions) this.#holdSessionLock();
	}

	#holdSessionLock(): void {
		const locks = (globalThis.navigator as Navigator | undefined)?.locks;
		// Held for the page's life: the lock going is how others tell this session ended.
		void locks?.request(SESSION_LOCK + this.session, () => new Promise<void>(() => {}));
	}

	#open(): Promise<IDBDatabase> {
		this.#db ??= new Promise<IDBDatabase>((resolve, reject) => {
			const factory = this.#factory;
			if (!factory) return reject(new Error('no browser database'));
			const req = factory.open(SUMMARY_DATABASE, VERSION);
			req.onupgradeneeded = () => {
				const db = req.result;
				const summaries = db.objectStoreNames.contains(SUMMARIES)
					? req.transaction!.objectStore(SUMMARIES)
					: db.createObjectStore(SUMMARIES);
				if (db.objectStoreNames.contains(STAMPS)) return;
				// The entries of an earlier version get their stamps once, here.
				const stamps = db.createObjectStore(STAMPS);
				summaries.openCursor().onsuccess = (event) => {
					const cursor = (event.target as IDBRequest<IDBCursorWithValue | null>).result;
					if (!cursor) return;
					if (trustedText(cursor.value) !== null)
						stamps.put((cursor.value as SummaryEntry).digest, cursor.primaryKey);
					cursor.continue();
				};
			};
			req.onsuccess = () => {
				const db = req.result;
				// Somebody deletes the database (a page that makes the summaries anew): let them; the
				// stamps read from it are not those of the next one.
				db.onversionchange = () => {
					db.close();
					this.#db = null;
					this.#stampsRead = null;
				};
				db.onclose = () => (this.#stampsRead = null);
				resolve(db);
			};
			req.onerror = () => reject(req.error ?? new Error('could not open the note summaries'));
		});
		this.#db.catch(() => (this.#db = null));
		return this.#db;
	}

	/** Reads and changes one note's entry (and its stamp with it) in one transaction. */
	// `update` is given this page's count of the entry's changes before this one (see `#own`).
	// The changes of one entry run one after another, in the order they were asked for.
	async #change(
		id: string,
		update: (entry: SummaryEntry | undefined, own: number) => SummaryEntry | null | undefined
	): Promise<void> {
		const db = await this.#open();
		const transaction = db.transaction([SUMMARIES, STAMPS], 'readwrite');
		const done = completed(transaction);
		const store = transaction.objectStore(SUMMARIES);
		const stampStore = transaction.objectStore(STAMPS);
		const [found, generation]: unknown[] = await Promise.all([
			request(store.get(id)),
			request(stampStore.get(GENERATION))
		]);
		stampStore.put(generationOf(generation) + 1, GENERATION);
		const entry = isEntry(found) ? found : undefined;
		const own = this.#own.get(id) ?? 0;
		const next = update(entry, own);
		if (next === null) store.delete(id);
		else if (next !== undefined) store.put(next, id);
		if (next === null || (next !== undefined && trustedText(next) === null)) stampStore.delete(id);
		else if (next !== undefined) stampStore.put(next.digest, id);
		const moved = next ? next.changes - (entry?.changes ?? 0) : 0;
		this.#own.set(id, own + moved);
		try {
			await done;
		} catch (error) {
			// Not stored: the count did not move.
			this.#own.set(id, (this.#own.get(id) ?? 0) - moved);
			throw error;
		}
	}

	/**
	 * The digest of every trusted entry, by note id, in one read that leaves the texts where
	 * they are. A note missing here has no text that can be trusted without reading it.
	 */
	async stamps(): Promise<ReadonlyMap<string, string>> {
		const stamps = new Map<string, string>();
		try {
			const { keys, values } = await this.#readStamps();
			if (this.#distrusted) return stamps;
			keys.forEach((key, i) => {
				if (typeof key === 'string' && typeof values[i] === 'string' && !this.#journals.has(key))
					stamps.set(key, values[i] as string);
			});
		} catch (error) {
			console.error('The note summaries could not be read; notes are read one by one', error);
		}
		return stamps;
	}

	/**
	 * The stored stamps; those read before when no entry changed since (the search and the
	 * mirror both ask as the page starts). A note being written is left out by the caller, at the
	 * time it is answered.
	 */
	async #readStamps(): Promise<{ keys: IDBValidKey[]; values: unknown[] }> {
		await this.#trustAgain();
		const db = await this.#open();
		const last = this.#stampsRead;
		if (last) {
			const store = db.transaction(STAMPS, 'readonly').objectStore(STAMPS);
			if (generationOf(await request(store.get(GENERATION))) === last.generation) return last;
		}
		const store = db.transaction(STAMPS, 'readonly').objectStore(STAMPS);
		const [generation, keys, values] = await Promise.all([
			request(store.get(GENERATION)),
			request(store.getAllKeys()),
			request(store.getAll())
		]);
		this.#stampsRead = { generation: generationOf(generation), keys, values };
		return { keys, values };
	}

	/** After a start that could not keep its marks, the summaries are made anew (once). */
	#trustAgain(): Promise<void> {
		this.#renewal ??= (async () => {
			if (!this.#storage?.getItem(DISTRUST_KEY)) return;
			await this.#wipe();
			this.#storage.removeItem(DISTRUST_KEY);
		})();
		return this.#renewal;
	}

	/** The entry's text when it can be trusted, read alone; null otherwise. */
	async #trustedEntryText(id: string): Promise<string | null> {
		if (this.#distrusted || this.#journals.has(id)) return null;
		try {
			await this.#trustAgain();
			const text = trustedText(await this.#entry(id));
			return this.#journals.has(id) || this.#distrusted ? null : text;
		} catch {
			return null;
		}
	}

	async #entry(id: string): Promise<SummaryEntry | undefined> {
		const db = await this.#open();
		const found: unknown = await request(db.transaction(SUMMARIES).objectStore(SUMMARIES).get(id));
		return isEntry(found) ? found : undefined;
	}

	/**
	 * The trusted stored texts of the notes, read in one pass the first time (later calls give
	 * the same map, kept current as notes are written). Notes missing from it are read from their
	 * records with `storedText`.
	 */
	readAll(): Promise<ReadonlyMap<string, string>> {
		this.#pass ??= this.#readAll();
		return this.#pass;
	}

	async #readAll(): Promise<ReadonlyMap<string, string>> {
		try {
			await this.#trustAgain();
			const db = await this.#open();
			// A page at a time, each its own short read, so that the page's frames and keys get
			// turns in between. An entry changed between two pages is one this page wrote: that
			// write put it in (or took it out of) the map itself.
			let after: IDBValidKey | null = null;
			for (;;) {
				const store = db.transaction(SUMMARIES, 'readonly').objectStore(SUMMARIES);
				const range: IDBKeyRange | null =
					after === null ? null : IDBKeyRange.lowerBound(after, true);
				const [keys, values]: [IDBValidKey[], unknown[]] = await Promise.all([
					request(store.getAllKeys(range, READ_PAGE)),
					request(store.getAll(range, READ_PAGE))
				]);
				if (this.#distrusted) break;
				keys.forEach((key, i) => {
					if (typeof key !== 'string' || this.#journals.has(key)) return;
					const text = trustedText(values[i]);
					if (text !== null && !this.#trusted.has(key)) this.#trusted.set(key, text);
				});
				if (keys.length < READ_PAGE) break;
				after = keys[keys.length - 1];
			}
		} catch (error) {
			console.error('The note summaries could not be read; notes are read one by one', error);
		}
		return this.#trusted;
	}

	async #wipe(): Promise<void> {
		this.#stampsRead = null;
		const db = await this.#db?.catch(() => null);
		db?.close();
		this.#db = null;
		const factory = this.#factory;
		if (!factory) return;
		await new Promise<void>((resolve, reject) => {
			const req = factory.deleteDatabase(SUMMARY_DATABASE);
			req.onsuccess = () => resolve();
			req.onerror = () => reject(req.error ?? new Error('could not delete the note summaries'));
		});
	}

	/**
	 * The note's stored text: its entry's when that is trusted, else read from the note's own
	 * database (writing nothing to it), and the entry rebuilt from that read unless somebody
	 * marked the note meanwhile. Null when the note's database cannot be read.
	 */
	async storedText(id: string): Promise<string | null> {
		// Without the whole pass (a start that did not need every text), the one entry is read.
		if (this.#pass) await this.#pass;
		const known = this.#trusted.get(id) ?? (this.#pass ? null : await this.#trustedEntryText(id));
		if (known !== null && known !== undefined) return known;
		const running = this.#rebuilding.get(id);
		if (running) return running;
		const rebuild = this.#rebuild(id).finally(() => this.#rebuilding.delete(id));
		this.#rebuilding.set(id, rebuild);
		return rebuild;
	}

	async #rebuild(id: string): Promise<string | null> {
		let before: SummaryEntry | undefined;
		try {
			before = await this.#entry(id);
		} catch {
			return this.#readStored(id);
		}
		const text = await this.#readStored(id);
		if (text === null || this.#journals.has(id)) return text;
		try {
			const live = await this.#liveSessions();
			let kept = false;
			await this.#change(id, (entry) => {
				if ((entry?.changes ?? 0) !== (before?.changes ?? 0)) return undefined;
				// Writers that died keep no claim; one still running will settle the entry itself.
				const writers = entry?.writers ?? [];
				if (writers.some((writer) => writer === this.session || live(writer))) return undefined;
				kept = true;
				return { text, digest: textDigest(text), writers: [], changes: entry?.changes ?? 0 };
			});
			if (kept && !this.#journals.has(id) && !this.#distrusted) this.#trusted.set(id, text);
		} catch (error) {
			console.error(`The summary of note ${id} could not be stored`, error);
		}
		return text;
	}

	/** How far this page's own changes moved the note's entry on so far. */
	ownChanges(id: string): number {
		return this.#own.get(id) ?? 0;
	}

	/** The journal of one store that writes the note's database (see `StoreJournal`). */
	journal(id: string): StoreJournal {
		const journal = new NoteJournal(this, id);
		let journals = this.#journals.get(id);
		if (!journals) this.#journals.set(id, (journals = new Set()));
		journals.add(journal);
		this.#trusted.delete(id);
		return journal;
	}

	/**
	 * Marks the note as being written by this session; resolves to the entry's new count and the
	 * text it stood for before, when that was trusted.
	 */
	async mark(id: string): Promise<{ changes: number; own: number; known: string | null }> {
		let changes = 0;
		let own = 0;
		let known: string | null = null;
		try {
			await this.#change(id, (entry, before) => {
				changes = (entry?.changes ?? 0) + 1;
				own = before + 1;
				known = this.#distrusted ? null : trustedText(entry);
				const writers = [...new Set([...(entry?.writers ?? []), this.session])];
				return { text: null, digest: '', writers, changes };
			});
		} catch (error) {
			this.#distrust(error);
		}
		return { changes, own, known };
	}

	/**
	 * A writer of this page is done: the entry takes `text` when nobody else marked the note
	 * since `changes` (this page's own count being `own` then), and no other store of this page
	 * moved it on since `text` was read, at the page's count `read` (else it is left to be read
	 * again).
	 */
	async settle(
		journal: NoteJournal,
		changes: number,
		own: number,
		read: number,
		text: string | null
	): Promise<void> {
		const { id } = journal;
		const journals = this.#journals.get(id);
		journals?.delete(journal);
		const last = !journals || journals.size === 0;
		if (last) this.#journals.delete(id);
		let kept: string | null = null;
		try {
			await this.#change(id, (entry, ownNow) => {
				if (!entry) return undefined;
				// Another store of this page still writes: the session keeps its mark.
				const writers = last ? entry.writers.filter((w) => w !== this.session) : entry.writers;
				// One up also here: a read of the database that began while the note was marked
				// must not be kept once the mark is gone.
				// Every change since the mark was this page's own (another hold of the note that
				// closed before the text was read), or none.
				const since = ownNow - own;
				const inStep = entry.changes === changes + since && ownNow === read;
				if (last && text !== null && inStep && writers.length === 0) {
					kept = text;
					return { text, digest: textDigest(text), writers, changes: changes + 1 };
				}
				return { text: null, digest: '', writers, changes: entry.changes + 1 };
			});
		} catch (error) {
			console.error(`The summary of note ${id} could not be stored`, error);
		}
		if (kept !== null && !this.#journals.has(id) && !this.#distrusted) {
			this.#trusted.set(id, kept);
			for (const listener of [...this.#changeListeners]) listener(id, kept);
		}
	}

	/** The note leaves this device: its entry goes, before its database does. */
	forget(id: string): Promise<void> {
		this.#trusted.delete(id);
		const forgetting = this.#forget(id);
		// Their stores close only once the entry is gone, and keep nothing of the note.
		for (const journal of this.#journals.get(id) ?? []) journal.forgotten = forgetting;
		return forgetting;
	}

	async #forget(id: string): Promise<void> {
		try {
			// Left as an empty mark one count up, so a read of the database under way keeps nothing.
			await this.#change(id, (entry) => ({
				text: null,
				digest: '',
				writers: entry?.writers ?? [],
				changes: (entry?.changes ?? 0) + 1
			}));
		} catch (error) {
			this.#distrust(error);
		}
	}

	/** A note opened anyway loaded a text other than its entry's: the entry was stale. */
	checkLoaded(id: string, text: string, known: string | undefined): void {
		if (known === undefined || known === text) return;
		console.warn(`The summary of note ${id} was stale; it is rebuilt as the note closes`);
		for (const listener of [...this.#changeListeners]) listener(id, text);
	}

	/** Told of every note whose stored text this page learned anew (a note closed, a stale entry). */
	onChange(listener: (id: string, text: string) => void): () => void {
		this.#changeListeners.add(listener);
		return () => void this.#changeListeners.delete(listener);
	}

	/** The text this page holds as stored and trusted for the note, if any. */
	knownText(id: string): string | undefined {
		return this.#trusted.get(id);
	}

	/** A mark could not be stored: no entry can be trusted until the summaries are made anew. */
	#distrust(error: unknown): void {
		console.error('The note summaries could not be kept; the next start reads every note', error);
		this.#distrusted = true;
		this.#trusted.clear();
		try {
			this.#storage?.setItem(DISTRUST_KEY, '1');
		} catch {
			// Without the mark the database itself goes below.
		}
		void this.#wipe().catch(() => {});
	}
}

class NoteJournal implements StoreJournal {
	readonly marked: Promise<void>;
	/** Set when the note leaves this device: the removal of its entry. */
	forgotten: Promise<void> | null = null;
	#summaries: NoteSummaries;
	// The entry's new count, and its text before the mark (to check the loaded text against).
	#mark: Promise<{ changes: number; own: number; known: string | null }>;
	readonly id: string;

	constructor(summaries: NoteSummaries, id: string) {
		this.#summaries = summaries;
		this.id = id;
		this.#mark = summaries.mark(id);
		this.marked = this.#mark.then(() => {});
	}

	loaded(text: string): void {
		void this.#mark.then(({ known }) =>
			this.#summaries.checkLoaded(this.id, text, known ?? undefined)
		);
	}

	async closing(readBack: (() => Promise<string | null>) | null): Promise<void> {
		const { changes, own } = await this.#mark;
		if (this.forgotten) return this.forgotten;
		const read = this.#summaries.ownChanges(this.id);
		const text = readBack ? await readBack() : null;
		await this.#summaries.settle(this, changes, own, read, text);
	}
}
