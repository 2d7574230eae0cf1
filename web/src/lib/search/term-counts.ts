// The terms of a note's fields as the index takes them in: what MiniSearch works out token by
// token inside its `add` and `remove`, worked out ahead, a few milliseconds at a time, so that a
// long note goes in and out of the index in one short step (see RankedIndex.addCounted).

/** One field's terms, as the index counts them. */
export interface FieldTerms {
	/** Each folded term with its number of occurrences, in the order of first occurrence. */
	counts: Map<string, number>;
	/** The folded terms in the order of their last occurrence. */
	lastOrder: string[];
	/** The number of distinct tokens before folding (the empty one included), the field's length. */
	unique: number;
}

// The same parting as `tokenize` (a split at runs of these), token by token.
const TOKEN = /[^\n\r\p{Z}\p{P}]+/gu;
const SEPARATOR_AT_START = /^[\n\r\p{Z}\p{P}]/u;
const SEPARATOR_AT_END = /[\n\r\p{Z}\p{P}]$/u;
// How many tokens between looks at the clock.
const CHECK_EVERY = 512;

class FieldCounter {
	readonly counts = new Map<string, number>();
	readonly #last = new Map<string, number>();
	readonly #raw = new Set<string>();
	readonly #token = new RegExp(TOKEN);
	#position = 0;
	done = false;

	constructor(
		private readonly text: string,
		private readonly fold: (term: string) => string
	) {
		// A split leaves an empty token where the text starts or ends with a separator, and the
		// empty text is one empty token; the field's length counts it once.
		if (text === '' || SEPARATOR_AT_START.test(text) || SEPARATOR_AT_END.test(text))
			this.#raw.add('');
	}

	/** Counts until done or past the deadline; whether it is done. */
	step(deadline: number): boolean {
		const token = this.#token;
		const { counts, fold } = this;
		const last = this.#last;
		const raw = this.#raw;
		for (let n = 1; ; n++) {
			const match = token.exec(this.text);
			if (!match) break;
			const word = match[0];
			raw.add(word);
			const term = fold(word);
			if (term) {
				counts.set(term, (counts.get(term) ?? 0) + 1);
				last.set(term, this.#position);
			}
			this.#position++;
			if (n % CHECK_EVERY === 0 && performance.now() > deadline) return false;
		}
		this.done = true;
		return true;
	}

	result(): FieldTerms {
		const last = this.#last;
		const lastOrder = [...last.keys()].sort((a, b) => last.get(a)! - last.get(b)!);
		return { counts: this.counts, lastOrder, unique: this.#raw.size };
	}
}

/** Counts the terms of several fields (in order) a slice at a time. */
export class TermCounter {
	readonly #fields: FieldCounter[];
	#current = 0;

	constructor(texts: string[], fold: (term: string) => string) {
		this.#fields = texts.map((text) => new FieldCounter(text, fold));
	}

	/** Counts until done or past the deadline (a `performance.now()` time); whether it is done. */
	step(deadline: number): boolean {
		while (this.#current < this.#fields.length) {
			if (!this.#fields[this.#current].step(deadline)) return false;
			this.#current++;
			if (this.#current < this.#fields.length && performance.now() > deadline) return false;
		}
		return true;
	}

	result(): FieldTerms[] {
		return this.#fields.map((field) => field.result());
	}
}

/** The terms of the fields, counted in one go. */
export function countTerms(texts: string[], fold: (term: string) => string): FieldTerms[] {
	const counter = new TermCounter(texts, fold);
	counter.step(Infinity);
	return counter.result();
}
