// Lists read again from the index after every change, with the objects of the last read kept
// wherever a record did not change, so the tree's rows see the same object and have nothing to
// redo.
import type { Placement } from '$lib/notes';

// Index records are flat: their fields are texts, booleans or null.
function sameRecord(a: object, b: object): boolean {
	const x = a as Record<string, unknown>;
	const y = b as Record<string, unknown>;
	const keys = Object.keys(x);
	return keys.length === Object.keys(y).length && keys.every((k) => x[k] === y[k]);
}

/** The new list with the old objects where nothing changed; the old list itself if nothing did. */
export function reuseUnchanged<T extends { id: string }>(previous: readonly T[], next: T[]): T[] {
	if (previous.length === 0) return next;
	const byId = new Map<string, T>();
	for (const r of previous) byId.set(r.id, r);
	let same = previous.length === next.length;
	for (let i = 0; i < next.length; i++) {
		const old = byId.get(next[i].id);
		if (old && (old === next[i] || sameRecord(old, next[i]))) next[i] = old;
		if (next[i] !== previous[i]) same = false;
	}
	return same ? (previous as T[]) : next;
}

export function reuseUnchangedPlacements(previous: Placement[], next: Placement[]): Placement[] {
	const same =
		previous.length === next.length &&
		next.every((p, i) => p === previous[i] || sameRecord(p, previous[i]));
	return same ? previous : next;
}
