// Keeps the page's one search index in step with the notes: built once from the stored notes
// (in the desktop build only from those that changed since the last run), reconciled with the
// note index while somebody holds it, and fed each note a while after its last change.
import {
	indexReady,
	noteSummaries,
	onIndexChange,
	readNoteTextUnopened,
	readNotes,
	textDigest
} from '$lib/notes';
import { isDesktop } from '$lib/platform';
import { loadDatabase } from '$lib/platform/sql';
import type { SearchHit } from './search-index';
import { PageSearchStore, type SearchStore } from './search-store';
import { SEARCH_DATABASE, ShellSearchStore } from './shell-search';

export const UPDATE_DELAY_MS = 800;
const READ_BATCH = 32;
// From this many notes to take in, their texts come from one read of all the summaries.
const WHOLE_READ = 200;
// The answers `searchNow` keeps for queries asked again.
const KEPT_ANSWERS = 32;
// The longest the build indexes before the page gets a turn (a key, a frame, a search).
const BUILD_SLICE_MS = 10;

/** What the search index reads of the notes. */
export interface NoteSource {
	indexReady(): Promise<void>;
	listNotes(): readonly { id: string; title: string }[];
	onIndexChange(callback: () => void): () => void;
	/** The digests of the notes' stored texts that are known without reading them. */
	storedStamps?(): Promise<ReadonlyMap<string, string>>;
	/** The notes' stored texts that are known without opening any note, read in one pass. */
	storedTexts(): Promise<ReadonlyMap<string, string>>;
	readNoteText(id: string): Promise<string>;
}

/** A turn of the page's event loop, not held back like a timer in a hidden window. */
function nextTurn(): Promise<void> {
	return new Promise((resolve) => {
		const channel = new MessageChannel();
		channel.port1.onmessage = () => {
			channel.port1.close();
			resolve();
		};
		channel.port2.postMessage(null);
	});
}

export class NoteSearch {
	readonly store: SearchStore;
	#source: NoteSource;
	#indexed = new Set<string>();
	// The digest of the text each note is indexed with.
	#digests = new Map<string, string>();
	// What `searchNow` answered, by limit and query, until the index changes.
	#answers = new Map<string, SearchHit[]>();
	#answersOf = 0;
	#timers = new Map<string, ReturnType<typeof setTimeout>>();
	// The latest texts of each note on their way into the index (see #put).
	#putting = new Map<string, object>();
	#removalListeners = new Set<(id: string) => void>();
	#build: Promise<void> | null = null;
	#holders = 0;
	#unsubscribe: (() => void) | null = null;
	#pass: Promise<void> | null = null;
	#changeListeners = new Set<() => void>();
	// The notes of the first build still to be indexed from their known texts, in turn.
	#building: { id: string; title: string; body: string }[] | null = null;

	constructor(source: NoteSource, store: SearchStore = new PageSearchStore()) {
		this.#source = source;
		this.store = store;
	}

	/** Whether the note is in the index (or on its way in from a first build's known notes). */
	has(id: string): boolean {
		return this.#indexed.has(id);
	}

	/**
	 * The best hits at once, for callers that cannot wait: the query's answer when it is known,
	 * else none for now, and the listeners of `onChange` are told once it is.
	 */
	searchNow(query: string, limit: number): SearchHit[] {
		const key = `${limit}\n${query}`;
		const known = this.#answers.get(key);
		if (known) return known;
		const asked = this.#answersOf;
		void this.store.search(query, limit).then((hits) => {
			// Asked before the index last changed: asked again as the listeners look anew.
			if (asked !== this.#answersOf) return;
			if (this.#answers.size >= KEPT_ANSWERS) this.#answers.clear();
			this.#answers.set(key, hits);
			this.#tell();
		});
		return [];
	}

	/**
	 * Asked while the first build runs: the notes still waiting whose text holds one of the
	 * words go in next, so that a search typed meanwhile finds them within a slice.
	 */
	hurry(query: string): void {
		const queue = this.#building;
		// As typed, in lower case, capitalised and in capitals: a cheap look at the texts, not
		// the index's matching (which follows).
		const words = query
			.split(/\s+/)
			.filter(Boolean)
			.flatMap((word) => {
				const lower = word.toLowerCase();
				return [word, lower, lower.charAt(0).toUpperCase() + lower.slice(1), word.toUpperCase()];
			});
		if (!queue || queue.length === 0 || words.length === 0) return;
		const holds = (note: { title: string; body: string }): boolean =>
			words.some((word) => note.body.includes(word) || note.title.includes(word));
		const first = queue.filter(holds);
		if (first.length === 0) return;
		const rest = queue.filter((note) => !holds(note));
		queue.splice(0, queue.length, ...first, ...rest);
	}

	/** Told each time more notes became findable while the index is built or reconciled. */
	onChange(listener: () => void): () => void {
		this.#changeListeners.add(listener);
		return () => void this.#changeListeners.delete(listener);
	}

	#changed(): void {
		this.#forgetAnswers();
		this.#tell();
	}

	#forgetAnswers(): void {
		this.#answers = new Map();
		this.#answersOf++;
	}

	#tell(): void {
		for (const listener of [...this.#changeListeners]) listener();
	}

	/**
	 * The stored text of an indexed note changed outside the note page (the relay, the vault):
	 * it is indexed again unless a newer text of it is on its way in.
	 */
	storedTextChanged(id: string, body: string): void {
		if (!this.#indexed.has(id) || this.#timers.has(id) || this.#putting.has(id)) return;
		if (this.#digests.get(id) === textDigest(body)) return;
		const title = this.#source.listNotes().find((note) => note.id === id)?.title;
		if (title !== undefined) void this.#put(id, title, body).then(() => this.#changed());
	}

	/** Holds the index (building it the first time); the returned function lets go once. */
	acquire(): () => void {
		this.#build ??= this.#firstBuild();
		if (this.#holders++ === 0) {
			this.#unsubscribe = this.#source.onIndexChange(() => void this.reconcile());
		}
		let held = true;
		return () => {
			if (!held) return;
			held = false;
			if (--this.#holders === 0) {
				this.#unsubscribe?.();
				this.#unsubscribe = null;
			}
		};
	}

	ready(): Promise<void> {
		return this.#build ?? Promise.resolve();
	}

	scheduleUpdate(id: string, title: string, body: string): void {
		clearTimeout(this.#timers.get(id));
		this.#timers.set(
			id,
			setTimeout(() => {
				this.#timers.delete(id);
				void this.#put(id, title, body);
			}, UPDATE_DELAY_MS)
		);
	}

	onRemoved(listener: (id: string) => void): () => void {
		this.#removalListeners.add(listener);
		return () => void this.#removalListeners.delete(listener);
	}

	/** Drops notes that left the note index and takes in those not yet indexed; one at a time. */
	reconcile(): Promise<void> {
		this.#pass ??= this.#reconcile().finally(() => (this.#pass = null));
		return this.#pass;
	}

	async #reconcile(): Promise<void> {
		await this.ready();
		const titles = new Map(this.#source.listNotes().map((note) => [note.id, note.title]));
		for (const id of [...this.#indexed]) {
			if (titles.has(id)) continue;
			this.store.remove(id);
			this.#indexed.delete(id);
			this.#digests.delete(id);
			this.#forgetAnswers();
			clearTimeout(this.#timers.get(id));
			this.#timers.delete(id);
			this.#putting.delete(id);
			for (const listener of [...this.#removalListeners]) listener(id);
		}
		const missing = [...titles].filter(([id]) => !this.#indexed.has(id));
		for (const [id, title] of missing) await this.#read(id, title);
		if (missing.length > 0) this.#changed();
	}

	async #firstBuild(): Promise<void> {
		await this.#source.indexReady();
		const { stale, keptAny } = await this.#takeKept();
		// Every note whose stored text is known from the one read of the summaries goes in at
		// once, in slices; only the others are read from their own databases, after them. The
		// few notes that changed since an index kept from the last run are read alone: reading
		// every summary's text costs more than they do.
		const whole = !keptAny || stale.length >= WHOLE_READ;
		const known = whole ? await this.#source.storedTexts() : new Map<string, string>();
		const unknown: { id: string; title: string }[] = [];
		const queue: { id: string; title: string; body: string }[] = [];
		for (const note of stale) {
			const body = known.get(note.id);
			if (body === undefined) unknown.push(note);
			else queue.push({ ...note, body });
		}
		this.#building = queue;
		let until = performance.now() + BUILD_SLICE_MS;
		try {
			for (let next = queue.shift(); next; next = queue.shift()) {
				// Indexed already by an update of its own, which is newer than what is stored.
				if (!this.#indexed.has(next.id) && !this.#putting.has(next.id))
					await this.#put(next.id, next.title, next.body);
				if (performance.now() < until) continue;
				this.#changed();
				await nextTurn();
				until = performance.now() + BUILD_SLICE_MS;
			}
		} finally {
			this.#building = null;
		}
		this.#changed();
		// The stored texts are read a batch at a time: one after the other, each read waits on the
		// browser database for most of its time. They go into the index in list order all the same.
		for (let i = 0; i < unknown.length; i += READ_BATCH) {
			const batch = unknown.slice(i, i + READ_BATCH);
			const bodies = await Promise.all(batch.map((note) => this.#readText(note.id)));
			for (const [k, note] of batch.entries()) {
				if (!this.#indexed.has(note.id)) await this.#add(note.id, note.title, bodies[k]);
			}
			this.#changed();
		}
		void this.reconcile();
	}

	/**
	 * Takes the notes the store kept from earlier runs that are still what their summaries say
	 * (same text, same title) as indexed, drops the kept notes that are gone, and gives the
	 * notes still to be indexed, in list order.
	 */
	async #takeKept(): Promise<{ stale: { id: string; title: string }[]; keptAny: boolean }> {
		const [kept, stamps] = await Promise.all([
			this.store.kept(),
			this.#source.storedStamps?.() ?? Promise.resolve(new Map<string, string>())
		]);
		const notes = this.#source.listNotes();
		const stale: { id: string; title: string }[] = [];
		for (const note of notes) {
			const was = kept.get(note.id);
			const inStep =
				was !== undefined && stamps.get(note.id) === was.digest && was.title === note.title;
			// Indexed already by an update of its own, which is newer than what is kept.
			if (this.#indexed.has(note.id) || this.#putting.has(note.id)) continue;
			if (!inStep) {
				stale.push(note);
				continue;
			}
			this.#indexed.add(note.id);
			this.#digests.set(note.id, was.digest);
		}
		// Gone while the app was closed (or before the note index was read back): not a removal
		// the listeners need to hear of, since nobody in this run knew the note.
		const listed = new Set(notes.map((note) => note.id));
		for (const id of kept.keys()) if (!listed.has(id)) this.store.remove(id);
		if (this.#indexed.size > 0) this.#changed();
		return { stale, keptAny: kept.size > 0 };
	}

	async #read(id: string, title: string): Promise<void> {
		await this.#add(id, title, await this.#readText(id));
	}

	async #readText(id: string): Promise<string | null> {
		try {
			return await this.#source.readNoteText(id);
		} catch {
			// Left out; the next pass tries again.
			return null;
		}
	}

	async #add(id: string, title: string, body: string | null): Promise<void> {
		if (body !== null) await this.#put(id, title, body);
	}

	/**
	 * Indexes the note with these texts. A long note's terms are counted first, in slices of a
	 * few milliseconds, so that the page stays responsive; texts of the note put meanwhile
	 * replace these, and a note dropped meanwhile is not put. A short note goes in at once.
	 */
	#put(id: string, title: string, body: string): Promise<void> {
		const turn = {};
		this.#putting.set(id, turn);
		return new Promise((resolve) => {
			this.store.prepare({ id, title, body }, () => {
				if (this.#putting.get(id) === turn) {
					this.#putting.delete(id);
					this.store.add({ id, title, body });
					this.#indexed.add(id);
					this.#digests.set(id, textDigest(body));
					this.#forgetAnswers();
				}
				resolve();
			});
		});
	}
}

const pageSearch = new NoteSearch(
	{
		indexReady,
		// Read on every change of the index: the shared list, not a copy of each record.
		listNotes: readNotes,
		onIndexChange,
		storedStamps: () => noteSummaries.stamps(),
		storedTexts: () => noteSummaries.readAll(),
		// A note missing from the summaries is read from its database, writing nothing, so that the
		// other users of the databases (the mirror's reconcile) are not held up behind it.
		readNoteText: readNoteTextUnopened
	},
	isDesktop ? new ShellSearchStore(() => loadDatabase(SEARCH_DATABASE)) : new PageSearchStore()
);
noteSummaries.onChange((id, text) => pageSearch.storedTextChanged(id, text));

/** The page's one index: `search` for the assistant, `find` for the search dialog. */
export const searchIndex: SearchStore = pageSearch.store;
/** The assistant's hits at once: known ones, or none until `onSearchIndexChange` tells. */
export const searchNow = (query: string, limit: number): SearchHit[] =>
	pageSearch.searchNow(query, limit);

export const acquireSearchIndex = (): (() => void) => pageSearch.acquire();
export const searchIndexReady = (): Promise<void> => pageSearch.ready();
/** Re-indexes the note with these values 800 ms after the last call for it. */
export const scheduleSearchUpdate = (id: string, title: string, body: string): void =>
	pageSearch.scheduleUpdate(id, title, body);
/** While the index is first built: the notes holding a word of this query are indexed next. */
export const hurrySearch = (query: string): void => pageSearch.hurry(query);
/** Told each time more notes became findable, while the index is built and reconciled. */
export const onSearchIndexChange = (listener: () => void): (() => void) =>
	pageSearch.onChange(listener);
/** Told the id of every note that a pass drops because it left the note index. */
export const onIndexedNoteRemoved = (listener: (id: string) => void): (() => void) =>
	pageSearch.onRemoved(listener);
