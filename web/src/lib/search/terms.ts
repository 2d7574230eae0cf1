// How note text is cut into terms and compared: the index, the highlighting and the note page's
// find all go through these, so a word that the index matched is the word that gets marked.

/** A range of characters in a note's text. */
export interface TextRange {
	from: number;
	to: number;
}

/** A piece of a shown title or snippet; joined, the pieces give the text. */
export interface Segment {
	text: string;
	match: boolean;
}

// Line breaks, Unicode separators (Z) and punctuation (P) part the terms.
const SEPARATORS = /[\n\r\p{Z}\p{P}]+/u;
const TOKEN = /[^\n\r\p{Z}\p{P}]+/gu;
const DIACRITIC = /\p{Diacritic}/gu;
// ASCII but the two accents (^ and `) that count as diacritics: decomposing changes nothing.
const PLAIN = /^[\0-\x5d\x5f\x61-\x7f]*$/;

export const SNIPPET_LENGTH = 140;
export const SNIPPET_LEAD = 40;

export function tokenize(text: string): string[] {
	return text.split(SEPARATORS);
}

/** Café, CAFÉ and cafe are one term. */
export function foldTerm(term: string): string {
	// Nearly every term of a note is plain: indexing a long one folds hundreds of thousands.
	if (PLAIN.test(term)) return term.toLowerCase();
	return term.normalize('NFD').replace(DIACRITIC, '').toLowerCase();
}

function* tokens(text: string): Generator<TextRange & { token: string }> {
	for (const m of text.matchAll(TOKEN)) {
		yield { token: m[0], from: m.index, to: m.index + m[0].length };
	}
}

const asSet = (terms: Iterable<string>): ReadonlySet<string> =>
	terms instanceof Set ? terms : new Set(terms);

/** The first word of the text, in text order, whose folded form is one of the terms. */
export function findMatch(text: string, terms: Iterable<string>): TextRange | null {
	const wanted = asSet(terms);
	if (wanted.size === 0) return null;
	for (const { token, from, to } of tokens(text)) {
		if (wanted.has(foldTerm(token))) return { from, to };
	}
	return null;
}

export function highlightSegments(text: string, terms: Iterable<string>): Segment[] {
	const wanted = asSet(terms);
	const segments: Segment[] = [];
	let done = 0;
	if (wanted.size > 0) {
		for (const { token, from, to } of tokens(text)) {
			if (!wanted.has(foldTerm(token))) continue;
			if (from > done) segments.push({ text: text.slice(done, from), match: false });
			segments.push({ text: token, match: true });
			done = to;
		}
	}
	if (done < text.length) segments.push({ text: text.slice(done), match: false });
	return segments;
}

const LEADING_HEADING = /^\s*#{1,6} [^\n]*(?:\n|$)/;
const WHITESPACE = /\s/;

/** About 140 characters of the body around its first match, or its start when none. */
export function buildSnippet(body: string, terms: Iterable<string>): Segment[] {
	const wanted = asSet(terms);
	const rest = body.replace(LEADING_HEADING, '');
	const match = findMatch(rest, wanted);
	let start = 0;
	if (match) {
		start = Math.max(0, match.from - SNIPPET_LEAD);
		if (start > 0) {
			// Begin on a whole word when there is room before the match.
			const gap = rest.slice(start, match.from).search(WHITESPACE);
			if (gap >= 0) start += gap + 1;
		}
	}
	const end = Math.min(start + SNIPPET_LENGTH, rest.length);
	let text = rest.slice(start, end).replace(/\s+/g, ' ').trim();
	if (match && start > 0) text = '…' + text;
	if (end < rest.length) text += '…';
	return highlightSegments(text, wanted);
}
