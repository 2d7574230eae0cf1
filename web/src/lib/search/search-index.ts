// The full-text index over the notes: one document per note with its title and whole text.
import MiniSearch, { type SearchOptions } from 'minisearch';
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
const DEFAULT_SEARCH: SearchOptions = {
	boost: { title: 2 },
	prefix: true,
	fuzzy: 0.15,
	combineWith: 'OR'
};

// The dialog searches as the user types: every word must be there, and only the one being typed
// may still be unfinished.
const FIND: SearchOptions = {
	...DEFAULT_SEARCH,
	combineWith: 'AND',
	prefix: (_term, i, terms) => i === terms.length - 1
};

export class SearchIndex {
	#index = new MiniSearch<IndexedNote>({
		idField: 'id',
		fields: ['title', 'body'],
		storeFields: ['title', 'body'],
		tokenize,
		processTerm: foldTerm,
		searchOptions: DEFAULT_SEARCH
	});

	add(note: IndexedNote): void {
		const document = { id: note.id, title: note.title, body: note.body };
		if (this.#index.has(note.id)) this.#index.replace(document);
		else this.#index.add(document);
	}

	remove(id: string): void {
		if (this.#index.has(id)) this.#index.discard(id);
	}

	has(id: string): boolean {
		return this.#index.has(id);
	}

	search(query: string, limit = SEARCH_LIMIT): SearchHit[] {
		const text = query.trim();
		if (text === '') return [];
		return this.#index
			.search(text)
			.slice(0, limit)
			.map((hit) => ({ id: String(hit.id), title: (hit as Stored).title ?? '', score: hit.score }));
	}

	find(query: string, limit = FIND_LIMIT): FindHit[] {
		const text = query.trim();
		if (text === '') return [];
		return this.#index
			.search(text, FIND)
			.slice(0, limit)
			.map((hit) => {
				const stored = hit as Stored;
				const terms = new Set(hit.terms);
				return {
					id: String(hit.id),
					title: highlightSegments(stored.title ?? '', terms),
					snippet: buildSnippet(stored.body ?? '', terms),
					terms: hit.terms,
					score: hit.score
				};
			});
	}
}
