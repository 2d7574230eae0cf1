// Merging a vault file's body into a note: three-way over text patches, and the one change
// of the note's shared text that turns it into the merged text.
import DiffMatchPatch from 'diff-match-patch';
import type * as Y from 'yjs';

/** The origin of every change the mirror makes to a note's text. */
export const MIRROR_ORIGIN = 'mirror';

export interface MergeResult {
	text: string;
	/** Inserted texts of the patches that found no place in the local text, one per patch run. */
	unapplied: string[];
}

/** One run of a diff: the library's operation (-1 delete, 0 equal, 1 insert) and its text. */
export type Diff = [number, string];
interface Patch {
	diffs: Diff[];
}

function patcher(): DiffMatchPatch {
	const dmp = new DiffMatchPatch();
	dmp.Diff_Timeout = 1;
	dmp.Diff_EditCost = 4;
	dmp.Match_Threshold = 0.5;
	dmp.Match_Distance = 1000;
	dmp.Patch_DeleteThreshold = 0.5;
	dmp.Patch_Margin = 4;
	dmp.Match_MaxBits = 32;
	return dmp;
}

const ASTRAL = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;
const PRIVATE_USE_FIRST = 0xe000;
const PRIVATE_USE_LAST = 0xf8ff;

/**
 * The library cuts texts at any UTF-16 unit: its diffs, its patch splitting and its fuzzy
 * placement can all land between the two halves of an emoji, which leaves broken characters in
 * the note. Each character outside the basic plane is therefore stood in for by one
 * private-use character that none of the texts holds while the library works, and put back
 * afterwards. Null when there are too many distinct ones to stand in for (then the texts go
 * to the library as they are).
 */
function astralCodec(
	texts: string[]
): { encode: (t: string) => string; decode: (t: string) => string } | null {
	const astral = new Set<string>();
	const used = new Set<number>();
	for (const text of texts) {
		for (const match of text.matchAll(ASTRAL)) astral.add(match[0]);
		for (let i = 0; i < text.length; i++) {
			const c = text.charCodeAt(i);
			if (c >= PRIVATE_USE_FIRST && c <= PRIVATE_USE_LAST) used.add(c);
		}
	}
	if (astral.size === 0) return { encode: (t) => t, decode: (t) => t };
	const forward = new Map<string, string>();
	const back = new Map<string, string>();
	let next = PRIVATE_USE_FIRST;
	for (const pair of astral) {
		while (next <= PRIVATE_USE_LAST && used.has(next)) next++;
		if (next > PRIVATE_USE_LAST) return null;
		const stand = String.fromCharCode(next++);
		forward.set(pair, stand);
		back.set(stand, pair);
	}
	return {
		encode: (t) => t.replace(ASTRAL, (pair) => forward.get(pair) ?? pair),
		decode: (t) => (back.size === 0 ? t : [...t].map((c) => back.get(c) ?? c).join(''))
	};
}

type Range = [number, number];

/** The ranges of `to` that `diffs` (from some text to `to`) inserted. */
function insertedRanges(diffs: Diff[]): Range[] {
	const ranges: Range[] = [];
	let at = 0;
	for (const [op, text] of diffs) {
		if (op === DiffMatchPatch.DIFF_DELETE) continue;
		if (op === DiffMatchPatch.DIFF_INSERT && text.trim() !== '')
			ranges.push([at, at + text.length]);
		at += text.length;
	}
	return ranges;
}

/** The ranges of `from` that `diffs` (from `from` to some text) deleted. */
function deletedRanges(diffs: Diff[]): Range[] {
	const ranges: Range[] = [];
	let at = 0;
	for (const [op, text] of diffs) {
		if (op === DiffMatchPatch.DIFF_INSERT) continue;
		if (op === DiffMatchPatch.DIFF_DELETE) ranges.push([at, at + text.length]);
		at += text.length;
	}
	return ranges;
}

const overlaps = (a: Range, b: Range): boolean => a[0] < b[1] && b[0] < a[1];

/**
 * The inserts of `side` (made since `base`) that `merged` no longer holds whole: each inserted
 * range of `side` that the way from `side` to `merged` deletes any of.
 */
function lostInserts(dmp: DiffMatchPatch, base: string, side: string, merged: string): string[] {
	const inserted = insertedRanges(dmp.diff_main(base, side) as Diff[]);
	if (inserted.length === 0) return [];
	const deleted = deletedRanges(dmp.diff_main(side, merged) as Diff[]);
	return inserted
		.filter((range) => deleted.some((gone) => overlaps(range, gone)))
		.map(([from, to]) => side.slice(from, to));
}

/**
 * Three-way merge of a file's body (incoming) into the note's text (local) since `base`. Every
 * insertion of both sides is kept: in the merged text, or, when the file's edits could not be
 * placed without losing some of the note's, as `unapplied` text (the note then keeps its text).
 */
export function mergeThreeWay(base: string | null, local: string, incoming: string): MergeResult {
	if (incoming === local) return { text: local, unapplied: [] };
	if (base === null || base === local) return { text: incoming, unapplied: [] };
	if (incoming === base) return { text: local, unapplied: [] };

	const codec = astralCodec([base, local, incoming]) ?? { encode: (t) => t, decode: (t) => t };
	const dmp = patcher();
	const [b, l, f] = [codec.encode(base), codec.encode(local), codec.encode(incoming)];
	const patches = dmp.patch_make(b, f);
	const [patched, applied] = dmp.patch_apply(patches, l);
	// The flags are per patch of the library's own padded and split copy, which can hold more
	// patches than were made: the inserts are read from that same list, made the same way.
	const split = dmp.patch_deepCopy(patches);
	dmp.patch_addPadding(split);
	dmp.patch_splitMax(split);
	const unapplied: string[] = [];
	(split as unknown as Patch[]).forEach((patch, i) => {
		if (applied[i]) return;
		const inserted = patch.diffs
			.filter(([op]) => op === DiffMatchPatch.DIFF_INSERT)
			.map(([, text]) => text)
			.join('');
		if (inserted.trim() !== '') unapplied.push(codec.decode(inserted));
	});
	// A patch placed by likeness can delete what the note typed where the file changed: then the
	// note keeps its text and the file's whole body is kept beside it.
	if (lostInserts(dmp, b, l, patched).length > 0) {
		return { text: local, unapplied: [incoming] };
	}
	// And a file's insert the placing dropped, though reported placed, is kept too.
	for (const lost of lostInserts(dmp, b, f, patched)) {
		const text = codec.decode(lost);
		if (!unapplied.some((kept) => kept.includes(text))) unapplied.push(text);
	}
	return { text: codec.decode(patched), unapplied };
}

/**
 * The smallest edits that turn `current` into `target` (a cleaned-up diff of the two texts).
 * No edit falls between the halves of a pair.
 */
export function textDiff(current: string, target: string): Diff[] {
	const codec = astralCodec([current, target]);
	const dmp = patcher();
	dmp.Diff_Timeout = 2;
	if (codec === null) {
		return [
			[DiffMatchPatch.DIFF_DELETE, current],
			[DiffMatchPatch.DIFF_INSERT, target]
		];
	}
	// Cleaned up before the characters outside the basic plane come back, so no boundary
	// moves between the halves of one.
	const encoded = dmp.diff_main(codec.encode(current), codec.encode(target));
	dmp.diff_cleanupSemantic(encoded);
	return (encoded as unknown as Diff[]).map(([op, part]) => [op, codec.decode(part)]);
}

/**
 * Turns the shared text into `target` with the smallest edits (a diff of the two texts), in one
 * transaction with the mirror's origin, so the caret, a selection and text typed meanwhile stay
 * where they were. No edit falls between the halves of a pair. False when it already was the
 * target.
 */
export function applyTextDiff(text: Y.Text, target: string): boolean {
	const current = text.toString();
	if (current === target) return false;
	const diffs = textDiff(current, target);
	const change = (): void => {
		let at = 0;
		for (const [op, part] of diffs) {
			if (op === DiffMatchPatch.DIFF_EQUAL) {
				at += part.length;
			} else if (op === DiffMatchPatch.DIFF_DELETE) {
				text.delete(at, part.length);
			} else {
				text.insert(at, part);
				at += part.length;
			}
		}
	};
	if (text.doc) text.doc.transact(change, MIRROR_ORIGIN);
	else change();
	return true;
}
