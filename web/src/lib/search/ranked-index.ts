// MiniSearch with a query that computes only the hits a caller shows. Its own search builds a
// result object, with the stored fields and every matched term, for every note that matches and
// then sorts them all; for a common word or a short prefix over thousands of notes that is most
// of the time. Here the scores go into arrays by document, and only the best few become hits.
//
// The scores, their order and the matched terms are MiniSearch's own: the same expansions of a
// query term in the same order, the same arithmetic in the same order (so equal notes tie
// exactly as they do there), and ties kept in the order MiniSearch's result map would list them.
// That holds as long as documents leave through remove(), which takes their terms out at once;
// discard() and replace() leave them in the term lists for MiniSearch's search to drop as it
// meets them, which this ranking does not do.
import MiniSearch, { type Options } from 'minisearch';
import type { FieldTerms } from './term-counts';

export interface RankOptions {
	/** Every term must match (AND) instead of any (OR). */
	all: boolean;
	/** Whether the term at this position of the query may match as a prefix. */
	prefix: (position: number, count: number) => boolean;
}

export interface RankedHit {
	id: string;
	score: number;
	/** The index terms that matched, in MiniSearch's order. */
	terms: string[];
	stored: Record<string, unknown>;
}

/** How every query weighs the fields and forgives typos, as MiniSearch's search options. */
export interface RankConfig {
	boost: Record<string, number>;
	/** The allowed edit distance as a share of the term's length. */
	fuzzy: number;
}

// MiniSearch's defaults for the rest.
const MAX_FUZZY = 6;
const PREFIX_WEIGHT = 0.375;
const FUZZY_WEIGHT = 0.45;
const BM25 = { k: 1.2, b: 0.7, d: 0.5 };

type Postings = Map<number, number>;
type TermData = Map<number, Postings>;

/** One index term that a query term stands for, with the weight of that kind of match. */
interface Expansion {
	term: string;
	data: TermData;
	weight: number;
}

interface ScoredField {
	boost: number;
	docs: Int32Array;
	scores: Float64Array;
}

interface Scratch {
	total: Float64Array;
	current: Float64Array;
	present: Uint16Array;
	quality: Uint16Array;
	touched: Int32Array;
}

interface Combined {
	total: Float64Array;
	quality: Uint16Array;
	candidates: number[];
}

export class RankedIndex<T> extends MiniSearch<T> {
	readonly #boosts: [fieldId: number, boost: number][];
	readonly #fuzzy: number;
	// Each index term's notes with their BM25 scores, made when a query first needs them and
	// kept until the index changes (every change moves the averages the scores depend on).
	// Reading them from arrays is several times faster than from the term's maps, and while
	// the user types, each keystroke mostly meets the terms of the one before.
	#scored = new WeakMap<TermData, ScoredField[]>();
	// Per field and document: the length part of BM25's denominator, until the index changes.
	#norms: Float64Array[] | null = null;
	#arrays: Scratch | null = null;

	constructor(options: Options<T>, config: RankConfig) {
		super(options);
		this.#boosts = options.fields.map((field) => [this._fieldIds[field], config.boost[field] ?? 1]);
		this.#fuzzy = config.fuzzy;
	}

	override add(document: T): void {
		this.#scored = new WeakMap();
		this.#norms = null;
		super.add(document);
	}

	override remove(document: T): void {
		this.#scored = new WeakMap();
		this.#norms = null;
		super.remove(document);
	}

	/**
	 * What `add` does with a document whose fields' terms were counted ahead (one entry per
	 * field, in the order of the fields): the same index, term order and lengths, one step per
	 * distinct term instead of one per token.
	 */
	addCounted(document: T, fields: FieldTerms[]): void {
		const { extractField, fields: names, idField, storeFields } = this._options;
		const id = extractField(document, idField);
		if (id == null) throw new Error(`MiniSearch: document does not have ID field "${idField}"`);
		if (this._idToShortId.has(id)) throw new Error(`MiniSearch: duplicate ID ${id}`);
		this.#scored = new WeakMap();
		this.#norms = null;
		const shortId = this._nextId++;
		this._idToShortId.set(id, shortId);
		this._documentIds.set(shortId, id);
		this._documentCount += 1;
		if (storeFields.length > 0) {
			const stored: Record<string, unknown> = {};
			for (const name of storeFields) {
				const value = extractField(document, name);
				if (value !== undefined) stored[name] = value;
			}
			this._storedFields.set(shortId, stored);
		}
		names.forEach((name, k) => {
			if (extractField(document, name) == null) return;
			const fieldId = this._fieldIds[name];
			const { counts, unique } = fields[k];
			let lengths = this._fieldLength.get(shortId);
			if (!lengths) this._fieldLength.set(shortId, (lengths = []));
			lengths[fieldId] = unique;
			const count = this._documentCount - 1;
			const average = this._avgFieldLength[fieldId] || 0;
			this._avgFieldLength[fieldId] = (average * count + unique) / (count + 1);
			for (const [term, occurrences] of counts) {
				const data = this._index.fetch(term, () => new Map());
				let postings = data.get(fieldId);
				if (!postings) data.set(fieldId, (postings = new Map()));
				postings.set(shortId, (postings.get(shortId) ?? 0) + occurrences);
			}
		});
	}

	/**
	 * What `remove` does with a document whose indexed fields' terms were counted (as for
	 * `addCounted`): each term leaves the index where its last occurrence would have taken it
	 * out, so the index ends up as `remove` leaves it.
	 */
	removeCounted(id: string, fields: Pick<FieldTerms, 'lastOrder' | 'unique'>[]): void {
		const shortId = this._idToShortId.get(id);
		if (shortId == null) {
			throw new Error(`MiniSearch: cannot remove document with ID ${id}: it is not in the index`);
		}
		this.#scored = new WeakMap();
		this.#norms = null;
		this._options.fields.forEach((name, k) => {
			const field = fields[k];
			if (!field) return;
			const fieldId = this._fieldIds[name];
			const count = this._documentCount;
			if (count === 1) this._avgFieldLength[fieldId] = 0;
			else {
				const total = this._avgFieldLength[fieldId] * count - field.unique;
				this._avgFieldLength[fieldId] = total / (count - 1);
			}
			for (const term of field.lastOrder) {
				const data = this._index.get(term);
				const postings = data?.get(fieldId);
				if (!data || !postings || postings.get(shortId) == null) continue;
				if (postings.size <= 1) data.delete(fieldId);
				else postings.delete(shortId);
				if (data.size === 0) this._index.delete(term);
			}
		});
		this._storedFields.delete(shortId);
		this._documentIds.delete(shortId);
		this._idToShortId.delete(id);
		this._fieldLength.delete(shortId);
		this._documentCount -= 1;
	}

	rank(query: string, options: RankOptions, limit: number): RankedHit[] {
		const { tokenize, processTerm } = this._options;
		const terms = tokenize(query)
			.flatMap((term) => processTerm(term))
			.filter((term): term is string => !!term);
		if (terms.length === 0 || limit <= 0) return [];
		const expansions = terms.map((term, i) => this.#expand(term, options.prefix(i, terms.length)));
		const { total, quality, candidates } = this.#combine(terms, expansions, options.all);
		return best(candidates, total, quality, limit).map(({ doc, score }) => ({
			id: String(this._documentIds.get(doc)),
			score,
			terms: matchedTerms(doc, expansions),
			stored: this._storedFields.get(doc) ?? {}
		}));
	}

	/**
	 * Every matching document's summed score and quality (how many distinct query terms it
	 * matched, which MiniSearch multiplies the score by), and the matching documents in the
	 * order of MiniSearch's result map, which settles ties: OR lists a document where it is
	 * first met, AND in the order of the last term's results.
	 */
	#combine(terms: string[], expansions: Expansion[][], all: boolean): Combined {
		const size = this._nextId;
		const { total, current, present, quality, touched } = this.#scratch(size);
		const candidates: number[] = [];
		const marks = new Map<string, Uint8Array>();
		for (let q = 0; q < terms.length; q++) {
			let count = 0;
			for (const { data, weight } of expansions[q]) {
				count = this.#score(data, weight, current, touched, count);
			}
			// A query term given twice counts once towards the quality.
			const term = terms[q];
			let mark = marks.get(term);
			if (!mark && terms.indexOf(term) !== terms.lastIndexOf(term)) {
				marks.set(term, (mark = new Uint8Array(size)));
			}
			const lastTerm = q === terms.length - 1;
			for (let i = 0; i < count; i++) {
				const doc = touched[i];
				const score = current[doc];
				current[doc] = 0;
				if (all && present[doc] !== q) continue;
				if (!all && present[doc] === 0) candidates.push(doc);
				if (all && lastTerm) candidates.push(doc);
				present[doc]++;
				total[doc] += score;
				if (!mark) quality[doc]++;
				else if (!mark[doc]) {
					mark[doc] = 1;
					quality[doc]++;
				}
			}
		}
		return { total, quality, candidates };
	}

	#expand(term: string, prefix: boolean): Expansion[] {
		const expansions: Expansion[] = [];
		const exact = this._index.get(term);
		if (exact) expansions.push({ term, data: exact, weight: 1 });
		const maxDistance = Math.min(MAX_FUZZY, Math.round(term.length * this.#fuzzy));
		const fuzzy = maxDistance ? this._index.fuzzyGet(term, maxDistance) : null;
		if (prefix) {
			for (const [found, data] of this._index.atPrefix(term)) {
				const distance = found.length - term.length;
				if (!distance) continue;
				fuzzy?.delete(found);
				const weight = (PREFIX_WEIGHT * found.length) / (found.length + 0.3 * distance);
				expansions.push({ term: found, data, weight });
			}
		}
		if (fuzzy) {
			for (const [found, [data, distance]] of fuzzy) {
				if (!distance) continue;
				const weight = (FUZZY_WEIGHT * found.length) / (found.length + distance);
				expansions.push({ term: found, data, weight });
			}
		}
		return expansions;
	}

	/** Adds one index term's weighted scores to `current`; returns the new count of `touched`. */
	#score(
		data: TermData,
		weight: number,
		current: Float64Array,
		touched: Int32Array,
		count: number
	): number {
		for (const { boost, docs, scores } of this.#scoredFields(data)) {
			const factor = weight * boost;
			for (let i = 0; i < docs.length; i++) {
				const doc = docs[i];
				if (current[doc] === 0) touched[count++] = doc;
				current[doc] += factor * scores[i];
			}
		}
		return count;
	}

	/** The term's notes per field in the order of its maps, with their BM25 scores. */
	#scoredFields(data: TermData): ScoredField[] {
		let fields = this.#scored.get(data);
		if (fields) return fields;
		const { k, d } = BM25;
		const documents = this._documentCount;
		const norms = this.#fieldNorms();
		fields = [];
		for (const [fieldId, boost] of this.#boosts) {
			const postings = data.get(fieldId);
			if (!postings) continue;
			const matching = postings.size;
			const idf = Math.log(1 + (documents - matching + 0.5) / (matching + 0.5));
			const norm = norms[fieldId];
			const docs = new Int32Array(matching);
			const scores = new Float64Array(matching);
			let i = 0;
			// forEach: in the browser about twice as fast over a map as for…of.
			postings.forEach((tf, doc) => {
				docs[i] = doc;
				scores[i++] = idf * (d + (tf * (k + 1)) / (tf + norm[doc]));
			});
			fields.push({ boost, docs, scores });
		}
		this.#scored.set(data, fields);
		return fields;
	}

	#fieldNorms(): Float64Array[] {
		if (this.#norms) return this.#norms;
		const { k, b } = BM25;
		const average = this._avgFieldLength;
		const norms = average.map(() => new Float64Array(this._nextId));
		for (const [doc, lengths] of this._fieldLength) {
			lengths.forEach((length, fieldId) => {
				norms[fieldId][doc] = k * (1 - b + (b * length) / average[fieldId]);
			});
		}
		this.#norms = norms;
		return norms;
	}

	/** Arrays by document for one query, kept from query to query; `current` is left zeroed. */
	#scratch(size: number): Scratch {
		if (!this.#arrays || this.#arrays.total.length < size) {
			// With room to grow, so that adding notes does not mean new arrays at every query.
			const length = Math.ceil(size * 1.25) + 64;
			this.#arrays = {
				total: new Float64Array(length),
				current: new Float64Array(length),
				present: new Uint16Array(length),
				quality: new Uint16Array(length),
				touched: new Int32Array(length)
			};
		}
		const arrays = this.#arrays;
		arrays.total.fill(0, 0, size);
		arrays.present.fill(0, 0, size);
		arrays.quality.fill(0, 0, size);
		return arrays;
	}
}

/** The `limit` best documents, best first; of equal scores the one listed earlier. */
function best(
	documents: readonly number[],
	total: Float64Array,
	quality: Uint16Array,
	limit: number
): { doc: number; score: number }[] {
	const top: { doc: number; score: number }[] = [];
	for (const doc of documents) {
		const score = total[doc] * quality[doc];
		if (top.length === limit && !(score > top[limit - 1].score)) continue;
		// After every hit that scores at least as well.
		let low = 0;
		let high = top.length;
		while (low < high) {
			const middle = (low + high) >> 1;
			if (top[middle].score >= score) low = middle + 1;
			else high = middle;
		}
		top.splice(low, 0, { doc, score });
		if (top.length > limit) top.pop();
	}
	return top;
}

/** The index terms through which the document matched, in the order MiniSearch lists them. */
function matchedTerms(doc: number, expansions: Expansion[][]): string[] {
	// An object, not a set: MiniSearch's list is the keys of one, numbers first.
	const match: Record<string, true> = Object.create(null);
	for (const expansion of expansions) {
		for (const { term, data } of expansion) {
			if (term in match) continue;
			for (const postings of data.values()) {
				if (postings.has(doc)) {
					match[term] = true;
					break;
				}
			}
		}
	}
	return Object.keys(match);
}
