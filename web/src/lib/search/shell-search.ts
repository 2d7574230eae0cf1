// The notes' index in the shell's "search.db" (the desktop build): it stays between runs, so a
// start takes in only the notes that changed since, and the page holds none of it in memory.
// The page works out each note's terms itself, with the same parting and folding as the index in
// memory, so the words a hit is marked by are the words it matched.
import { textDigest } from '$lib/notes';
import type { SqlDatabase } from '$lib/platform/sql';
import {
	FIND_LIMIT,
	SEARCH_LIMIT,
	countLongNote,
	type FindHit,
	type IndexedNote,
	type SearchHit
} from './search-index';
import type { KeptNote, SearchStore } from './search-store';
import { countTerms, type FieldTerms } from './term-counts';
import { buildSnippet, foldTerm, highlightSegments, tokenize } from './terms';

export const SEARCH_DATABASE = 'sqlite:search.db';

const PUT =
	'INSERT INTO notes(id, digest, title, body, title_terms, body_terms) ' +
	"SELECT json_extract(value, '$.id'), json_extract(value, '$.digest'), " +
	"json_extract(value, '$.title'), json_extract(value, '$.body'), " +
	"json_extract(value, '$.titleTerms'), json_extract(value, '$.bodyTerms') " +
	'FROM json_each($1) WHERE true ON CONFLICT(id) DO UPDATE SET digest = excluded.digest, ' +
	'title = excluded.title, body = excluded.body, title_terms = excluded.title_terms, ' +
	'body_terms = excluded.body_terms';
const WORDS =
	'INSERT OR IGNORE INTO words(term, length) ' +
	"SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each($1)";
const REMOVE = 'DELETE FROM notes WHERE id IN (SELECT value FROM json_each($1))';
// The FTS5 index reads its terms from the notes but is kept in step by hand (the shell's
// connections let no trigger write it): the old terms of the notes go before the notes change,
// the new ones go in after, in the same transaction.
const TERMS_OUT = (ids: string) =>
	"INSERT INTO note_terms(note_terms, rowid, title_terms, body_terms) SELECT 'delete', n, " +
	`title_terms, body_terms FROM notes WHERE id IN (${ids})`;
const TERMS_IN = (ids: string) =>
	'INSERT INTO note_terms(rowid, title_terms, body_terms) SELECT n, title_terms, body_terms ' +
	`FROM notes WHERE id IN (${ids})`;
const REMOVED_IDS = 'SELECT value FROM json_each($1)';
const PUT_IDS = "SELECT json_extract(value, '$.id') FROM json_each($1)";
const KEPT = 'SELECT id, digest, title FROM notes';
const FROM_MATCH =
	'FROM note_terms JOIN notes ON notes.n = note_terms.rowid WHERE note_terms MATCH $1 ' +
	'ORDER BY note_terms.rank LIMIT $2';
const FIND = `SELECT notes.id, notes.title, notes.body, -note_terms.rank AS score ${FROM_MATCH}`;
const SEARCH = `SELECT notes.id, notes.title, -note_terms.rank AS score ${FROM_MATCH}`;
const NEAR =
	'SELECT term FROM words WHERE length BETWEEN $1 AND $2 ' +
	'AND edit_distance(term, $3, $4) IS NOT NULL LIMIT 64';

// About one edit in seven characters is forgiven, at most six (terms of three or fewer: none).
const FUZZY = 0.15;
const MAX_FUZZY = 6;
// A query is its first words; past these a pasted paragraph only slows the search down.
const MOST_QUERY_WORDS = 16;
// What one save of the index carries at most before it goes (the page's texts are copied into it).
const MOST_BATCH_CHARS = 4_000_000;

/** One note as the database takes it. */
interface Row {
	id: string;
	digest: string;
	title: string;
	body: string;
	titleTerms: string;
	bodyTerms: string;
}

/** One word of a query, with what it may match besides itself. */
interface QueryWord {
	word: string;
	prefix: boolean;
	/** The indexed terms a typo away. */
	near: string[];
}

// FTS5's ascii tokenizer parts text at every ASCII character but letters, digits and the ones it
// is told to keep ("_"): every other ASCII character of a term is written as "_" and its two hex
// digits, so that the term stays one token and a prefix of a term is a prefix of its written form.
const UNSAFE = /[^a-z0-9\u0080-\uffff]/g;
export const encodeTerm = (term: string): string =>
	term.replace(UNSAFE, (c) => '_' + c.charCodeAt(0).toString(16).padStart(2, '0'));

// Half a surrogate pair is no text the shell can take; it stands for the character it was part of.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
const wellFormed = (text: string): string => text.replace(LONE_SURROGATE, '\ufffd');

/** A field's terms as FTS5 counts them: each written form as often as the term occurs. */
function termsText({ counts }: FieldTerms): string {
	const parts: string[] = [];
	for (const [term, count] of counts) {
		const written = encodeTerm(term);
		for (let n = 0; n < count; n++) parts.push(written);
	}
	return parts.join(' ');
}

const quoted = (term: string): string => `"${encodeTerm(term)}"`;

/** The MATCH expression of the words: each word, its prefix and its near terms, any of them. */
function matchExpression(words: QueryWord[], all: boolean): string {
	return words
		.map(({ word, prefix, near }) => {
			const forms = [quoted(word), ...(prefix ? [`${quoted(word)}*`] : [])];
			for (const term of near) if (term !== word) forms.push(quoted(term));
			return `(${forms.join(' OR ')})`;
		})
		.join(all ? ' AND ' : ' OR ');
}

/** The terms of the texts that the query's words matched, in the order they first occur. */
function matchedTerms(texts: string[], words: QueryWord[]): string[] {
	const whole = new Set(words.flatMap(({ word, near }) => [word, ...near]));
	const prefixes = words.filter((word) => word.prefix).map(({ word }) => word);
	const found = new Set<string>();
	for (const text of texts) {
		for (const token of tokenize(text)) {
			const term = foldTerm(token);
			if (term === '' || found.has(term)) continue;
			if (whole.has(term) || prefixes.some((prefix) => term.startsWith(prefix))) found.add(term);
		}
	}
	return [...found];
}

export class ShellSearchStore implements SearchStore {
	#open: () => Promise<SqlDatabase>;
	#db: Promise<SqlDatabase> | null = null;
	// What goes to the database with the next save, by note id (null: taken out).
	#pending = new Map<string, Row | null>();
	#pendingChars = 0;
	#newWords = new Map<string, number>();
	#saveAsked = false;
	// The saves in order, each after the one before.
	#saved: Promise<void> = Promise.resolve();
	// The counted terms of long notes, ready for their `add`.
	#prepared = new Map<string, { title: string; body: string; fields: FieldTerms[] }>();

	constructor(open: () => Promise<SqlDatabase>) {
		this.#open = open;
	}

	#database(): Promise<SqlDatabase> {
		if (!this.#db) {
			this.#db = this.#open();
			this.#db.catch(() => (this.#db = null));
		}
		return this.#db;
	}

	async kept(): Promise<ReadonlyMap<string, KeptNote>> {
		const kept = new Map<string, KeptNote>();
		try {
			const rows = await (await this.#database()).select(KEPT, []);
			for (const { id, digest, title } of rows) {
				if (typeof id === 'string' && typeof digest === 'string' && typeof title === 'string')
					kept.set(id, { digest, title });
			}
		} catch (error) {
			console.error('The search index could not be read; every note is indexed again', error);
		}
		return kept;
	}

	prepare(note: IndexedNote, ready: () => void): void {
		const { id } = note;
		const title = wellFormed(note.title);
		const body = wellFormed(note.body);
		const prepared = this.#prepared.get(id);
		const counting =
			!(prepared && prepared.title === title && prepared.body === body) &&
			countLongNote(title, body, (fields) => {
				this.#prepared.set(id, { title, body, fields });
				ready();
			});
		if (!counting) ready();
	}

	add(note: IndexedNote): void {
		const { id } = note;
		const title = wellFormed(note.title);
		const body = wellFormed(note.body);
		const prepared = this.#prepared.get(id);
		this.#prepared.delete(id);
		const fields =
			prepared && prepared.title === title && prepared.body === body
				? prepared.fields
				: countTerms([title, body], foldTerm);
		for (const field of fields) {
			for (const term of field.counts.keys()) this.#newWords.set(term, term.length);
		}
		const row: Row = {
			id,
			digest: textDigest(note.body),
			title,
			body,
			titleTerms: termsText(fields[0]),
			bodyTerms: termsText(fields[1])
		};
		this.#pending.set(id, row);
		this.#pendingChars += 2 * (title.length + body.length);
		this.#askSave();
	}

	remove(id: string): void {
		this.#prepared.delete(id);
		this.#pending.set(id, null);
		this.#askSave();
	}

	/** Resolves once everything put so far is in the database (or could not be saved). */
	saved(): Promise<void> {
		return this.#save();
	}

	/** Saves what was put since the last save, once the page's current turn is over. */
	#askSave(): void {
		if (this.#pendingChars >= MOST_BATCH_CHARS) {
			void this.#save();
			return;
		}
		if (this.#saveAsked) return;
		this.#saveAsked = true;
		setTimeout(() => void this.#save(), 0);
	}

	#save(): Promise<void> {
		this.#saveAsked = false;
		const batch = this.#pending;
		const words = this.#newWords;
		if (batch.size === 0 && words.size === 0) return this.#saved;
		this.#pending = new Map();
		this.#pendingChars = 0;
		this.#newWords = new Map();
		const removed = [...batch].flatMap(([id, row]) => (row === null ? [id] : []));
		const rows = [...batch.values()].filter((row): row is Row => row !== null);
		this.#saved = this.#saved.then(async () => {
			let db: SqlDatabase | null = null;
			try {
				db = await this.#database();
				await db.execute('BEGIN', []);
				if (removed.length > 0) {
					const ids = [JSON.stringify(removed)];
					await db.execute(TERMS_OUT(REMOVED_IDS), ids);
					await db.execute(REMOVE, ids);
				}
				if (rows.length > 0) {
					const put = [JSON.stringify(rows)];
					await db.execute(TERMS_OUT(PUT_IDS), put);
					await db.execute(PUT, put);
					await db.execute(TERMS_IN(PUT_IDS), put);
				}
				if (words.size > 0) await db.execute(WORDS, [JSON.stringify([...words])]);
				await db.execute('COMMIT', []);
			} catch (error) {
				await db?.execute('ROLLBACK', []).catch(() => {});
				// What was not saved is missing from this run's results; the next start finds the
				// notes out of step and indexes them again.
				console.error('The search index could not be saved', error);
			}
		});
		return this.#saved;
	}

	/** The query's words with what each may match, or null for a query without words. */
	async #asked(query: string, prefix: (position: number, count: number) => boolean) {
		const words = tokenize(query.trim())
			.map(foldTerm)
			.filter((word) => word !== '')
			.slice(0, MOST_QUERY_WORDS);
		if (words.length === 0) return null;
		await this.#save();
		const db = await this.#database();
		return {
			db,
			words: await Promise.all(
				words.map(async (word, position): Promise<QueryWord> => {
					const distance = Math.min(MAX_FUZZY, Math.round(word.length * FUZZY));
					const near =
						distance === 0
							? []
							: (
									await db.select(NEAR, [
										word.length - distance,
										word.length + distance,
										word,
										distance
									])
								).map((row) => String(row.term));
					return { word, prefix: prefix(position, words.length), near };
				})
			)
		};
	}

	async search(query: string, limit = SEARCH_LIMIT): Promise<SearchHit[]> {
		try {
			const asked = await this.#asked(query, () => true);
			if (!asked) return [];
			const rows = await asked.db.select(SEARCH, [matchExpression(asked.words, false), limit]);
			return rows.map((row) => ({
				id: String(row.id),
				title: String(row.title ?? ''),
				score: Number(row.score)
			}));
		} catch (error) {
			console.error('The search failed', error);
			return [];
		}
	}

	async find(query: string, limit = FIND_LIMIT): Promise<FindHit[]> {
		try {
			const asked = await this.#asked(query, (position, count) => position === count - 1);
			if (!asked) return [];
			const rows = await asked.db.select(FIND, [matchExpression(asked.words, true), limit]);
			return rows.map((row) => {
				const title = String(row.title ?? '');
				const body = String(row.body ?? '');
				const terms = matchedTerms([title, body], asked.words);
				return {
					id: String(row.id),
					title: highlightSegments(title, terms),
					snippet: buildSnippet(body, terms),
					terms,
					score: Number(row.score)
				};
			});
		} catch (error) {
			console.error('The search failed', error);
			return [];
		}
	}
}
