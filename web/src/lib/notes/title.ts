// A note's title and its export file name, both derived from text alone.
//
// titleFromMarkdown runs on every edit and again shortly after every remote change, so it is a
// hand-written scan that is linear in the lines it looks at. It keeps the results of the plain
// rule written with regular expressions (heading line "^\s{0,3}(#{1,6})\s+(.+?)\s*#*\s*$", then
// the four marker removals), whose backtracking is polynomial on long runs of white space: a
// line "# a", ten thousand blanks and "b" would freeze the page for minutes.

const TITLE_LIMIT = 120;
const FILE_NAME_LIMIT = 80;
const HEADING_LINES = 5;

/** White space exactly as a regular expression's \s sees it (tabs and line ends included). */
export function isSpace(c: number): boolean {
	if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
	if (c < 0xa0) return false;
	return (
		c === 0xa0 ||
		c === 0x1680 ||
		(c >= 0x2000 && c <= 0x200a) ||
		c === 0x2028 ||
		c === 0x2029 ||
		c === 0x202f ||
		c === 0x205f ||
		c === 0x3000 ||
		c === 0xfeff
	);
}

/** The characters a regular expression's "." does not match. */
function isLineEnd(c: number): boolean {
	return c === 0x0a || c === 0x0d || c === 0x2028 || c === 0x2029;
}

const HASH = 0x23;

/** Index of the first character at or after `i` that is not white space. */
function skipSpace(s: string, i: number): number {
	while (i < s.length && isSpace(s.charCodeAt(i))) i++;
	return i;
}

/**
 * End of a block-marker indent: up to three white-space characters. Returns -1 when there are
 * four or more, since then no marker can follow.
 */
function indentEnd(s: string): number {
	const end = skipSpace(s, 0);
	return end <= 3 ? end : -1;
}

/** End of the run of "#" opening a heading (one to six, then white space), or -1. */
function openingMarksEnd(s: string, from: number): number {
	let i = from;
	while (i < s.length && s.charCodeAt(i) === HASH) i++;
	const marks = i - from;
	if (marks < 1 || marks > 6 || i >= s.length || !isSpace(s.charCodeAt(i))) return -1;
	return i;
}

/** Cuts to at most `limit` code units without splitting a surrogate pair. */
function cut(s: string, limit: number): string {
	if (s.length <= limit) return s;
	const last = s.charCodeAt(limit - 1);
	const next = s.charCodeAt(limit);
	const splitsPair = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
	return s.slice(0, splitsPair ? limit - 1 : limit);
}

/**
 * The heading level of a line (the number of opening "#"), or 0 when it is no heading. A heading
 * needs white space after its marks, then at least one character of text that is no line end,
 * and may close with white space, a run of "#" and white space.
 */
function headingLevel(line: string): number {
	const start = indentEnd(line);
	if (start < 0) return 0;
	const marksEnd = openingMarksEnd(line, start);
	if (marksEnd < 0) return 0;

	// The rest of the pattern, "\s+.+\s*#*\s*$", run as a set of states over the remaining
	// characters: gap = inside the first white space, text = inside the text, and the three
	// parts of the allowed ending (white space, "#", white space).
	let gap = false;
	let text = false;
	let endSpace = false;
	let endHash = false;
	let endTail = false;
	let first = true;
	for (let i = marksEnd; i < line.length; i++) {
		const c = line.charCodeAt(i);
		const space = isSpace(c);
		const hash = c === HASH;
		const plain = !isLineEnd(c);
		const nextGap: boolean = first ? space : gap && space;
		const nextText: boolean = (gap || text) && plain;
		const nextEndSpace: boolean = (text || endSpace) && space;
		const nextEndHash: boolean = (text || endSpace || endHash) && hash;
		const nextEndTail: boolean = (text || endSpace || endHash || endTail) && space;
		first = false;
		gap = nextGap;
		text = nextText;
		endSpace = nextEndSpace;
		endHash = nextEndHash;
		endTail = nextEndTail;
		if (!(gap || text || endSpace || endHash || endTail)) return 0;
	}
	return text || endSpace || endHash || endTail ? marksEnd - start : 0;
}

/**
 * Strips, once each and in this order, an opening heading marker, a closing run of "#", one
 * quote marker and one list marker, then trims.
 */
function stripMarkers(line: string): string {
	let s = line;

	let start = indentEnd(s);
	if (start >= 0) {
		const marksEnd = openingMarksEnd(s, start);
		if (marksEnd >= 0) s = s.slice(skipSpace(s, marksEnd));
	}

	let end = s.length;
	while (end > 0 && isSpace(s.charCodeAt(end - 1))) end--;
	let hashes = end;
	while (hashes > 0 && s.charCodeAt(hashes - 1) === HASH) hashes--;
	if (hashes < end) {
		let gap = hashes;
		while (gap > 0 && isSpace(s.charCodeAt(gap - 1))) gap--;
		if (gap < hashes) s = s.slice(0, gap);
	}

	start = indentEnd(s);
	if (start >= 0 && s[start] === '>') {
		const after = start + 1;
		s = s.slice(after < s.length && isSpace(s.charCodeAt(after)) ? after + 1 : after);
	}

	start = indentEnd(s);
	if (start >= 0) {
		let i = start;
		if (s[i] === '-' || s[i] === '*' || s[i] === '+') {
			i++;
		} else {
			while (i < s.length && s[i] >= '0' && s[i] <= '9') i++;
			i = i > start && (s[i] === '.' || s[i] === ')') ? i + 1 : -1;
		}
		if (i > 0 && i < s.length && isSpace(s.charCodeAt(i))) s = s.slice(skipSpace(s, i));
	}

	return s.trim();
}

/**
 * A note's title: the heading with the fewest marks among the first five lines (the first of
 * equals), else the first non-blank line without its markers, else "Untitled".
 */
export function titleFromMarkdown(text: string): string {
	let best = '';
	let bestLevel = 7;
	let firstFilled: string | null = null;

	// Lines are taken one at a time: a long note is only read as far as the title needs.
	let lineStart = 0;
	for (let n = 0; lineStart <= text.length; n++) {
		const lf = text.indexOf('\n', lineStart);
		const lineEnd = lf < 0 ? text.length : lf;
		const line = text.slice(lineStart, lineEnd);

		if (n < HEADING_LINES) {
			const level = headingLevel(line);
			if (level > 0 && level < bestLevel) {
				const candidate = stripMarkers(line);
				if (candidate !== '') {
					best = candidate;
					bestLevel = level;
				}
			}
		}
		if (firstFilled === null && skipSpace(line, 0) < line.length) firstFilled = line;
		if (firstFilled !== null && n + 1 >= HEADING_LINES) break;
		if (lf < 0) break;
		lineStart = lf + 1;
	}

	if (bestLevel <= 6) return cut(best, TITLE_LIMIT);
	if (firstFilled !== null) return cut(stripMarkers(firstFilled.trim()), TITLE_LIMIT);
	return 'Untitled';
}

/**
 * The stem of an exported note's file name: characters that file systems refuse or treat
 * specially become "-", white space becomes single blanks; "note" when nothing is left.
 */
export function exportFileName(title: string): string {
	const stem = title
		.replace(/[/\\:*?"<>|]/g, '-')
		.replace(/\s+/g, ' ')
		.trim();
	return stem === '' ? 'note' : cut(stem, FILE_NAME_LIMIT);
}
