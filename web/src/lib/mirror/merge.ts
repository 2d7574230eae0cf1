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

type Diff = [number, string];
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

/** Three-way merge of a file's body (incoming) into the note's text (local) since `base`. */
export function mergeThreeWay(base: string | null, local: string, incoming: string): MergeResult {
	if (incoming === local) return { text: local, unapplied: [] };
	if (base === null || base === local) return { text: incoming, unapplied: [] };
	if (incoming === base) return { text: local, unapplied: [] };

	const codec = astralCodec([base, local, incoming]) ?? { encode: (t) => t, decode: (t) => t };
	const dmp = patcher();
	const patches = dmp.patch_make(codec.encode(base), codec.encode(incoming));
	const [patched, applied] = dmp.patch_apply(patches, codec.encode(local));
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
	return { text: codec.decode(patched), unapplied };
}

const isHigh = (c: number): boolean => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number): boolean => c >= 0xdc00 && c <= 0xdfff;

/**
 * Turns the shared text into `target` with one delete and one insert of the differing middle,
 * in one transaction with the mirror's origin. False when it already was the target.
 */
export function applyTextDiff(text: Y.Text, target: string): boolean {
	const current = text.toString();
	if (current === target) return false;
	const limit = Math.min(current.length, target.length);
	let prefix = 0;
	while (prefix < limit && current.charCodeAt(prefix) === target.charCodeAt(prefix)) prefix++;
	// Never between the halves of a pair: the document would store the halves as broken
	// characters.
	if (prefix > 0 && isHigh(current.charCodeAt(prefix - 1))) prefix--;
	let suffix = 0;
	while (
		suffix < limit - prefix &&
		current.charCodeAt(current.length - 1 - suffix) ===
			target.charCodeAt(target.length - 1 - suffix)
	) {
		suffix++;
	}
	if (suffix > 0 && isLow(current.charCodeAt(current.length - suffix))) suffix--;
	const removed = current.length - prefix - suffix;
	const inserted = target.slice(prefix, target.length - suffix);
	const change = (): void => {
		if (removed > 0) text.delete(prefix, removed);
		if (inserted !== '') text.insert(prefix, inserted);
	};
	if (text.doc) text.doc.transact(change, MIRROR_ORIGIN);
	else change();
	return true;
}
