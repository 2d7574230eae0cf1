// The full-text index over the notes: one document per note with its title and whole text.
import { RankedIndex, type RankConfig, type RankOptions } from './ranked-index';
import { TermCounter, countTerms, type FieldTerms } from './term-counts';
import { buildSnippet, foldTerm, highlightSegments, tokenize, type Segment } from './terms';

export interface IndexedNote {
	id: string;
	title: string;
	body: string;
}

/** A best hit for the assistant. */
export interface SearchHit {
	id: string;
	title: string;
	score: number;
}

/** A hit of the search dialog, marked up for showing. */
export interface FindHit {
	id: string;
	title: Segment[];
	snippet: Segment[];
	/** The index's terms that matched, already folded. */
	terms: string[];
	score: number;
}

export const SEARCH_LIMIT = 5;
export const FIND_LIMIT = 20;

type Stored = { title?: string; body?: string };

// Every query: the title counts twice, each term also as a prefix, and about one edit in seven
// characters is forgiven (short terms none).
const CONFIG: RankConfig = { boost: { title: 2 }, fuzzy: 0.15 };
const SEARCH: RankOptions = { all: false, prefix: () => true };
// The dialog searches as the user types: every word must be there, and only the one being typed
// may still be unfinished.
const FIND: RankOptions = { all: true, prefix: (position, count) => position === count - 1 };

// A note at least this long (title and body) goes in and out of the index by its counted terms:
// counting them token by token is most of the time it takes, and is done ahead in slices.
export const LONG_NOTE = 32 * 1024;
// The longest a slice of counting runs before it lets the page go on.
const SLICE_MS = 4;

/** The counted terms of a long note, with the texts they were counted from. */
interface Counted<Fields> {
	title: string;
	body: string;
	fields: Fields;
}

/** What taking a long note out of the index needs of its counted terms. */
type RemovalTerms = Pick<FieldTerms, 'lastOrder' | 'unique'>[];

const isLong = (title: string, body: string): boolean => title.length + body.length >= LONG_NOTE;
const sameTexts = (counted: Counted<unknown>, title: string, body: string): boolean =>
	counted.title === title && counted.body === body;

/** The terms counted ahead when they were counted from these texts, else counted now. */
function countedFields<Fields>(
	counted: Counted<Fields> | undefined,
	title: string,
	body: string
): Fields | FieldTerms[] {
	return counted && sameTexts(counted, title, body)
		? counted.fields
		: countTerms([title, body], foldTerm);
}

/** Runs `work` in a slice of idle time (a short timer turn where the browser has no idle turns). */
function nextSlice(work: (deadline: number) => void): void {
	if (typeof requestIdleCallback === 'function') {
		requestIdleCallback(
			(idle) => work(performance.now() + Math.min(SLICE_MS, Math.max(1, idle.timeRemaining()))),
			{ timeout: 250 }
		);
	} else setTimeout(() => work(performance.now() + SLICE_MS), 0);
}

/**
 * Counts the terms of a long note in slices of a few milliseconds and hands them to `counted`;
 * false, with nothing counted, for a note short enough to count at once.
 */
export function countLongNote(
	title: string,
	body: string,
	counted: (fields: FieldTerms[]) => void
): boolean {
	if (!isLong(title, body)) return false;
	const counter = new TermCounter([title, body], foldTerm);
	const work = (deadline: number): void => {
		if (!counter.step(deadline)) return nextSlice(work);
		counted(counter.result());
	};
	work(performance.now() + SLICE_MS);
	return true;
}

export class SearchIndex {
	#index = new RankedIndex<IndexedNote>(
		{
			idField: 'id',
			fields: ['title', 'body'],
			storeFields: ['title', 'body'],
			tokenize,
			processTerm: foldTerm
		},
		CONFIG
	);
	// Of each long note as it is indexed, what taking it out needs; and the counted terms of long
	// notes' texts prepared to go in.
	#indexedTerms = new Map<string, Counted<RemovalTerms>>();
	#preparedTerms = new Map<string, Counted<FieldTerms[]>>();

	/**
	 * Counts the terms of this note ahead of an `add` of exactly these texts, in slices of a few
	 * milliseconds, then calls `ready`: at once, from this call, when there is little to count.
	 * The `add` itself is then one short step, however long the note.
	 */
	prepare(note: IndexedNote, ready: () => void): void {
		const { id, title, body } = note;
		const prepared = this.#preparedTerms.get(id);
		const counting =
			!(prepared && sameTexts(prepared, title, body)) &&
			countLongNote(title, body, (fields) => {
				this.#preparedTerms.set(id, { title, body, fields });
				ready();
			});
		if (!counting) ready();
	}

	add(note: IndexedNote): void {
		const { id, title, body } = note;
		const prepared = this.#preparedTerms.get(id);
		this.#preparedTerms.delete(id);
		this.#takeOut(id);
		if (!isLong(title, body)) {
			this.#index.add({ id, title, body });
			return;
		}
		const fields = countedFields(prepared, title, body);
		this.#index.addCounted({ id, title, body }, fields);
		this.#indexedTerms.set(id, {
			title,
			body,
			fields: fields.map(({ lastOrder, unique }) => ({ lastOrder, unique }))
		});
	}

	remove(id: string): void {
		this.#preparedTerms.delete(id);
		this.#takeOut(id);
	}

	/** Taken out term by term, from the stored text, so that no stale entry is left to count. */
	#takeOut(id: string): void {
		const stored = this.#index.getStoredFields(id) as Stored | undefined;
		if (!stored) return;
		const title = stored.title ?? '';
		const body = stored.body ?? '';
		const counted = this.#indexedTerms.get(id);
		this.#indexedTerms.delete(id);
		if (!isLong(title, body)) {
			this.#index.remove({ id, title, body });
			return;
		}
		const fields = countedFields(counted, title, body);
		this.#index.removeCounted(id, fields);
	}

	has(id: string): boolean {
		return this.#index.has(id);
	}

	/** The body the note is indexed with, or undefined when it is not indexed. */
	storedBody(id: string): string | undefined {
		const stored = this.#index.getStoredFields(id) as Stored | undefined;
		return stored ? (stored.body ?? '') : undefined;
	}

	search(query: string, limit = SEARCH_LIMIT): SearchHit[] {
		const text = query.trim();
		if (text === '') return [];
		return this.#index.rank(text, SEARCH, limit).map((hit) => ({
			id: hit.id,
			title: (hit.stored as Stored).title ?? '',
			score: hit.score
		}));
	}

	find(query: string, limit = FIND_LIMIT): FindHit[] {
		const text = query.trim();
		if (text === '') return [];
		return this.#index.rank(text, FIND, limit).map((hit) => {
			const stored = hit.stored as Stored;
			const terms = new Set(hit.terms);
			return {
				id: hit.id,
				title: highlightSegments(stored.title ?? '', terms),
				snippet: buildSnippet(stored.body ?? '', terms),
				terms: hit.terms,
				score: hit.score
			};
		});
	}
}
