// The pre-pass that lets a definition be written as a colon (or tilde) directly followed by its
// text under its term: such a marker gets the blank the definition syntax needs. Lines of fenced
// code keep their text, or a closing "~~~" would become "~ ~~" and the fence would never close.
// Every line stays a line, so source lines keep pointing at the same text.
//
// Which lines are fenced is what a block parse of the text reads, and the renderer then parses
// the spaced text again. A long note need not pay for both: the spaced text is parsed first,
// with its fences guessed from a plain scan, and that parse is checked against the text as it
// came in, which is parsed again only around the lines the spacing changed (see
// `fencedAsWritten`). Only a wrong guess costs both parses.
import type { Env, MarkdownIt, StateBlock, Token } from 'markdown-it';

import type { Parsed } from './block-cache';

const EMOJI_LINE = /^[ \t]{0,3}:[\w+-]+:\s*$/;
const DEFINITION_MARKER = /^([ \t]{0,3}[:~])(?=\S)/;
const BLANK = /^\s*$/;
const MARKER_LINE = /\n([ \t]{0,3}[:~])(?=\S)/g;
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_LINE = /^ {0,3}(?:```|~~~)/gm;

/** A marker to space: its line, and where in the text its blank goes. */
interface Marker {
	line: number;
	at: number;
}

/** The text after the pre-pass, and the renderer's block parse of it when one was made. */
export interface Prepared {
	text: string;
	parsed?: Parsed;
}

// The renderer reads CR and CRLF as line feeds; so must the line numbers here.
const lineFeeds = (text: string): string =>
	text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;

/** Markers under a line that is not blank, in order; a whole-line emoji short name is none. */
function markers(source: string): Marker[] {
	const found: Marker[] = [];
	let line = 0;
	let counted = 0;
	for (const match of source.matchAll(MARKER_LINE)) {
		const start = match.index + 1;
		for (let at = source.indexOf('\n', counted); at !== -1 && at < start;) {
			line++;
			counted = at + 1;
			at = source.indexOf('\n', counted);
		}
		const end = source.indexOf('\n', start);
		const text = source.slice(start, end === -1 ? source.length : end);
		const before = source.slice(source.lastIndexOf('\n', start - 2) + 1, start - 1);
		if (!BLANK.test(before) && !EMOJI_LINE.test(text))
			found.push({ line, at: start + match[1].length });
	}
	return found;
}

function spaced(source: string, found: Marker[], fenced: (line: number) => boolean): string {
	const pieces: string[] = [];
	let from = 0;
	for (const { line, at } of found) {
		if (fenced(line)) continue;
		pieces.push(source.slice(from, at), ' ');
		from = at;
	}
	pieces.push(source.slice(from));
	return pieces.join('');
}

function markFences(tokens: readonly Token[], fenced: Uint8Array): void {
	for (const token of tokens) {
		if (token.type === 'fence' && token.map) fenced.fill(1, token.map[0], token.map[1]);
	}
}

const lineCountOf = (source: string): number => {
	let count = 1;
	for (let at = source.indexOf('\n'); at !== -1; at = source.indexOf('\n', at + 1)) count++;
	return count;
};

/** The pre-pass the plain way: the text parsed to find its fences. */
export function spaceMarkersWhole(md: MarkdownIt, text: string): string {
	const source = lineFeeds(text);
	const lines = source.split('\n');
	const found: number[] = [];
	for (let i = 1; i < lines.length; i++) {
		const line = lines[i];
		if (DEFINITION_MARKER.test(line) && !BLANK.test(lines[i - 1]) && !EMOJI_LINE.test(line))
			found.push(i);
	}
	if (found.length === 0) return source;
	let fenced: Uint8Array | null = null;
	if (source.includes('```') || source.includes('~~~')) {
		const tokens: Token[] = [];
		md.block.parse(source, md, {}, tokens);
		fenced = new Uint8Array(lines.length);
		markFences(tokens, fenced);
	}
	for (const i of found) {
		if (!fenced?.[i]) lines[i] = lines[i].replace(DEFINITION_MARKER, '$1 ');
	}
	return lines.join('\n');
}

/**
 * Fenced lines by a scan of the lines alone: fences at the start of a line, opened and closed
 * as in the top level of a note. Only a guess: in a list or a quote fences go otherwise.
 */
function guessedFences(source: string, lineCount: number): Uint8Array {
	const fenced = new Uint8Array(lineCount);
	let open: { marker: string; line: number } | null = null;
	let line = 0;
	let counted = 0;
	for (const match of source.matchAll(FENCE_LINE)) {
		for (let at = source.indexOf('\n', counted); at !== -1 && at < match.index;) {
			line++;
			counted = at + 1;
			at = source.indexOf('\n', counted);
		}
		const end = source.indexOf('\n', match.index);
		const [, marker, rest] = FENCE.exec(source.slice(match.index, end === -1 ? undefined : end))!;
		if (!open) {
			if (marker[0] === '~' || !rest.includes('`')) open = { marker, line };
		} else if (
			marker[0] === open.marker[0] &&
			marker.length >= open.marker.length &&
			!rest.trim()
		) {
			fenced.fill(1, open.line, line + 1);
			open = null;
		}
	}
	if (open) fenced.fill(1, open.line);
	return fenced;
}

/**
 * Parses the top-level block at or after `line` as the block parser's own loop does, and
 * answers the line after it.
 */
function parseBlockAt(state: StateBlock, line: number): number {
	const start = state.skipEmptyLines(line);
	state.line = start;
	if (start >= state.lineMax) return start;
	for (const rule of state.md.block.ruler.getRules('')) {
		if (rule(state, start, state.lineMax, false)) break;
	}
	return state.line;
}

/**
 * The fenced lines of `source`, as its own block parse has them, found from the parse of the
 * spaced text (`spaced`, parsed into `spacedTokens`), which differs from it only on the lines
 * in `changed` (sorted).
 *
 * The block parser goes through a text's top-level blocks one after another, and the block at a
 * line comes out of that line and those after it alone. What the block rules read beyond the
 * block they make reaches at most two lines past where the next block starts (a definition list
 * looks for a term and its marker, a paragraph ends where a table's header and divider start)
 * or past the first empty line after it (a reference's title is looked for up to there); after
 * an empty line only a definition list reads on past the next block's first line, and a line
 * that follows an empty one is never changed. So where a block of the spaced text and the
 * lines it reads are the same in both texts, and both parses stand at its first line, `source`
 * has the same block there, fences and all. Elsewhere `source` is parsed itself, from the
 * first block that reads a changed line, until it stands again at a block that reads none.
 */
function fencedAsWritten(
	md: MarkdownIt,
	source: string,
	spaced: StateBlock,
	changed: readonly number[]
): Uint8Array {
	const lineCount = spaced.lineMax;
	const fencedSpaced = new Uint8Array(lineCount);
	markFences(spaced.tokens, fencedSpaced);
	// Where top-level blocks start. A footnote definition makes no token with lines: it goes
	// with the block before it, which only widens what that one reads.
	const starts = [0];
	const definitions = [false];
	for (const token of spaced.tokens) {
		if (token.level !== 0 || token.nesting === -1 || !token.map) continue;
		if (token.map[0] > starts.at(-1)!) {
			starts.push(token.map[0]);
			definitions.push(false);
		}
		if (token.type === 'dl_open') definitions[definitions.length - 1] = true;
	}
	const emptyFrom = new Int32Array(lineCount + 1).fill(lineCount);
	for (let line = lineCount - 1; line >= 0; line--)
		emptyFrom[line] = spaced.isEmpty(line) ? line : emptyFrom[line + 1];
	const end = (k: number): number => (k + 1 < starts.length ? starts[k + 1] : lineCount);
	// Whether the block at `k` (and any without lines that goes with it) may read a changed line.
	const touched = (k: number): boolean => {
		const next = end(k);
		const last =
			next < lineCount && spaced.isEmpty(next - 1) && !definitions[k]
				? next - 1
				: Math.max(next, emptyFrom[next - 1]) + 2;
		let low = 0;
		let high = changed.length;
		while (low < high) {
			const mid = (low + high) >> 1;
			if (changed[mid] < starts[k]) low = mid + 1;
			else high = mid;
		}
		return low < changed.length && changed[low] <= last;
	};

	const fenced = new Uint8Array(lineCount);
	let state: StateBlock | null = null;
	let k = 0;
	while (k < starts.length) {
		if (!touched(k)) {
			fenced.set(fencedSpaced.subarray(starts[k], end(k)), starts[k]);
			k++;
			continue;
		}
		state ??= new md.block.State(source, md, {}, []);
		let line = starts[k];
		for (;;) {
			state.tokens = [];
			line = state.skipEmptyLines(parseBlockAt(state, line));
			markFences(state.tokens, fenced);
			while (k < starts.length && starts[k] < line) k++;
			if (line >= lineCount || (k < starts.length && starts[k] === line && !touched(k))) break;
		}
	}
	return fenced;
}

/**
 * The pre-pass, with the block parse of what it answers when it made one (the renderer's own
 * parse, on the text with NUL characters as the renderer has them).
 */
export function spaceMarkers(md: MarkdownIt, text: string): Prepared {
	const source = lineFeeds(text);
	const found = markers(source);
	if (found.length === 0) return { text: source };
	// Only a text with markers to space pays for finding its fences.
	if (!source.includes('```') && !source.includes('~~~'))
		return { text: spaced(source, found, () => false) };
	// The renderer reads a NUL as another character, which the fence parse never did.
	if (source.includes('\0')) return { text: spaceMarkersWhole(md, source) };

	const guess = guessedFences(source, lineCountOf(source));
	const guessed = spaced(source, found, (line) => guess[line] === 1);
	const env: Env = {};
	const state = new md.block.State(guessed, md, env, []);
	md.block.tokenize(state, state.line, state.lineMax);
	const changed = found.filter(({ line }) => !guess[line]).map(({ line }) => line);
	const fenced = fencedAsWritten(md, source, state, changed);
	if (found.every(({ line }) => fenced[line] === guess[line]))
		return { text: guessed, parsed: { tokens: state.tokens, env } };
	return { text: spaced(source, found, (line) => fenced[line] === 1) };
}
