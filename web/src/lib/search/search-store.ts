// Where the notes' index lives: in the page's memory (the browser build), or in a database of
// the shell (the desktop build), where it stays between runs so that a start need not index
// every note again. Both take the same notes and answer the same queries.
import { SearchIndex, type FindHit, type IndexedNote, type SearchHit } from './search-index';

/** What a note was last indexed with, as a store keeps it between runs. */
export interface KeptNote {
	/** `textDigest` of the body. */
	digest: string;
	title: string;
}

export interface SearchStore {
	/** The notes indexed in earlier runs, by id; empty for an index that lives in memory. */
	kept(): Promise<ReadonlyMap<string, KeptNote>>;
	/** Readies `add` of exactly this note (a long one is worked on in slices), then calls `ready`. */
	prepare(note: IndexedNote, ready: () => void): void;
	/** Indexes the note, in place of what it was indexed with. */
	add(note: IndexedNote): void;
	remove(id: string): void;
	/** Best hits for the assistant: any word, each also as a prefix. */
	search(query: string, limit?: number): Promise<SearchHit[]>;
	/** Hits of the search dialog: every word, the last one also as a prefix. */
	find(query: string, limit?: number): Promise<FindHit[]>;
}

/** The index in the page's memory, built anew at every start. */
export class PageSearchStore implements SearchStore {
	readonly index = new SearchIndex();

	kept(): Promise<ReadonlyMap<string, KeptNote>> {
		return Promise.resolve(new Map());
	}

	prepare(note: IndexedNote, ready: () => void): void {
		this.index.prepare(note, ready);
	}

	add(note: IndexedNote): void {
		this.index.add(note);
	}

	remove(id: string): void {
		this.index.remove(id);
	}

	search(query: string, limit?: number): Promise<SearchHit[]> {
		return Promise.resolve(this.index.search(query, limit));
	}

	find(query: string, limit?: number): Promise<FindHit[]> {
		return Promise.resolve(this.index.find(query, limit));
	}
}
