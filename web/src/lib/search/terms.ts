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

const asSet = (terms: Iterable<string>): ReadonlySet<string> =>
	terms instanceof Set ? terms : new Set(terms);

/** The first word of the text, in text order, whose folded form is one of the terms. */
export function findMatch(text: string, terms: Iterable<string>): TextRange | null {
	return matches(text, asSet(terms), true)[0] ?? null;
}

export function highlightSegments(text: string, terms: Iterable<string>): Segment[] {
	const segments: Segment[] = [];
	let done = 0;
	for (const { from, to } of matches(text, asSet(terms), false)) {
		if (from > done) segments.push({ text: text.slice(done, from), match: false });
		segments.push({ text: text.slice(from, to), match: true });
		done = to;
	}
	if (done < text.length) segments.push({ text: text.slice(done), match: false });
	return segments;
}

/** The words of the text whose folded form is one of the terms, in text order. */
function matches(text: string, wanted: ReadonlySet<string>, firstOnly: boolean): TextRange[] {
	if (wanted.size === 0) return [];
	// Most notes are plain text, where a word's folded form is its lower case: the terms can be
	// looked for as text instead of folding every word, which for a snippet is the whole note.
	if (PLAIN.test(text)) return plainMatches(text, wanted, firstOnly);
	const found: TextRange[] = [];
	const token = new RegExp(TOKEN);
	for (let m = token.exec(text); m; m = token.exec(text)) {
		if (!wanted.has(foldTerm(m[0]))) continue;
		found.push({ from: m.index, to: m.index + m[0].length });
		if (firstOnly) break;
	}
	return found;
}

const SEPARATOR = /[\n\r\p{Z}\p{P}]/u;
const isSeparator = (text: string, at: number): boolean =>
	at < 0 || at >= text.length || SEPARATOR.test(text[at]);

// A term's occurrence is a word when separators (or the text's ends) stand on both sides and
// none inside.
function plainMatches(text: string, wanted: ReadonlySet<string>, firstOnly: boolean): TextRange[] {
	const lower = text.toLowerCase();
	let found: TextRange[] = [];
	for (const term of wanted) {
		if (term === '' || SEPARATORS.test(term)) continue;
		const end = firstOnly && found.length > 0 ? found[0].from : lower.length;
		for (let at = lower.indexOf(term); at >= 0 && at < end; at = lower.indexOf(term, at + 1)) {
			if (!isSeparator(lower, at - 1) || !isSeparator(lower, at + term.length)) continue;
			const range = { from: at, to: at + term.length };
			if (firstOnly) {
				found = [range];
				break;
			}
			found.push(range);
		}
	}
	// Words never overlap, so their starts order them.
	return found.sort((x, y) => x.from - y.from);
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
