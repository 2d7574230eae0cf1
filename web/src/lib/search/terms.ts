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
const TOKEN_AT = /[^\n\r\p{Z}\p{P}]+/uy;
const SEPARATOR = /[\n\r\p{Z}\p{P}]/u;
const DIACRITIC = /\p{Diacritic}/gu;
// ASCII but the two accents (^ and `) that count as diacritics: decomposing changes nothing.
const PLAIN = /^[\0-\x5d\x5f\x61-\x7f]*$/;
const UNPLAIN = /[^\0-\x5d\x5f\x61-\x7f]/gu;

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
	// A snippet looks through a whole note. Folding every word of it is slow; but a word of plain
	// characters folds to its lower case, so those are looked for as text in the lower-cased
	// note, and only the words holding other characters are folded one by one.
	const lower = text.toLowerCase();
	// Unless lower case changes the length (a few letters such as İ) and with it the positions.
	if (lower.length !== text.length) return allWords(text, wanted, firstOnly);
	const plain = PLAIN.test(text);
	const found = plainWords(text, lower, wanted, firstOnly, plain);
	if (!plain) found.push(...unplainWords(text, wanted, firstOnly));
	found.sort((x, y) => x.from - y.from);
	return firstOnly ? found.slice(0, 1) : found;
}

function allWords(text: string, wanted: ReadonlySet<string>, firstOnly: boolean): TextRange[] {
	const found: TextRange[] = [];
	const words = new RegExp(TOKEN);
	for (let m = words.exec(text); m; m = words.exec(text)) {
		if (!wanted.has(foldTerm(m[0]))) continue;
		found.push({ from: m.index, to: m.index + m[0].length });
		if (firstOnly) break;
	}
	return found;
}

/** The words holding a character that is not plain and whose folded form is one of the terms. */
function unplainWords(text: string, wanted: ReadonlySet<string>, firstOnly: boolean): TextRange[] {
	const found: TextRange[] = [];
	const unplain = new RegExp(UNPLAIN);
	const word = new RegExp(TOKEN_AT);
	for (let m = unplain.exec(text); m; m = unplain.exec(text)) {
		if (SEPARATOR.test(m[0])) continue;
		let from = m.index;
		while (!separatorBefore(text, from)) from = previousStart(text, from);
		word.lastIndex = from;
		const token = word.exec(text)![0];
		// Past this word (never back, whatever the word's edges turned out to be).
		unplain.lastIndex = Math.max(from + token.length, unplain.lastIndex);
		if (!wanted.has(foldTerm(token))) continue;
		found.push({ from, to: from + token.length });
		if (firstOnly) break;
	}
	return found;
}

/** The words of plain characters that are one of the terms. */
function plainWords(
	text: string,
	lower: string,
	wanted: ReadonlySet<string>,
	firstOnly: boolean,
	plainText: boolean
): TextRange[] {
	let found: TextRange[] = [];
	for (const term of wanted) {
		// Only a plain term can be a plain word's lower case.
		if (term === '' || !PLAIN.test(term) || SEPARATORS.test(term)) continue;
		const end = firstOnly && found.length > 0 ? found[0].from : lower.length;
		for (let at = lower.indexOf(term); at >= 0 && at < end; at = lower.indexOf(term, at + 1)) {
			const to = at + term.length;
			// A whole word, and one of plain characters only (K, the Kelvin sign, is a k too).
			if (!separatorBefore(text, at) || !separatorAfter(text, to)) continue;
			if (!plainText && !PLAIN.test(text.slice(at, to))) continue;
			if (firstOnly) {
				found = [{ from: at, to }];
				break;
			}
			found.push({ from: at, to });
		}
	}
	return found;
}

const isSurrogate = (unit: number, first: number): boolean => unit >= first && unit < first + 0x400;
/** Where the character before `at` starts (a surrogate pair is one character). */
const previousStart = (text: string, at: number): number =>
	at >= 2 &&
	isSurrogate(text.charCodeAt(at - 1), 0xdc00) &&
	isSurrogate(text.charCodeAt(at - 2), 0xd800)
		? at - 2
		: at - 1;
const separatorBefore = (text: string, at: number): boolean =>
	at <= 0 || SEPARATOR.test(text.slice(previousStart(text, at), at));
const separatorAfter = (text: string, at: number): boolean =>
	at >= text.length || SEPARATOR.test(String.fromCodePoint(text.codePointAt(at)!));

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
