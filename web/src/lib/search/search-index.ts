// The full-text index over the notes: one document per note with its title and whole text.
import { RankedIndex, type RankConfig, type RankOptions } from './ranked-index';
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

	add(note: IndexedNote): void {
		this.remove(note.id);
		this.#index.add({ id: note.id, title: note.title, body: note.body });
	}

	remove(id: string): void {
		// Taken out term by term, from the stored text, so that no stale entry is left to count.
		const stored = this.#index.getStoredFields(id) as Stored | undefined;
		if (stored) this.#index.remove({ id, title: stored.title ?? '', body: stored.body ?? '' });
	}

	has(id: string): boolean {
		return this.#index.has(id);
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
