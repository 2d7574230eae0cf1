// The editor's document as one string, for the page's handler of the user's edits. Joining a
// long note's lines, or even copying its text once, after every keystroke costs milliseconds
// and a megabyte of garbage. Instead the string is put together from pieces of one flat copy
// of an earlier text and the text inserted since: the engine joins such pieces without copying
// them and copies only if somebody reads the characters (the vault write, when mirroring).
import type { ChangeSet, Text } from '@codemirror/state';

/** Changed ranges or inserted characters since the flat copy before a new copy is made. */
const MAX_RANGES = 64;
const MAX_INSERTED = 65_536;

/** The text after `changes`, given the text they start from. */
export function applyChanges(text: string, changes: ChangeSet): string {
	let result = '';
	let done = 0;
	changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
		result += text.slice(done, fromA) + inserted.toString();
		done = toA;
	});
	return result + text.slice(done);
}

function spread(changes: ChangeSet): { ranges: number; inserted: number } {
	let ranges = 0;
	let inserted = 0;
	changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
		ranges++;
		inserted += toB - fromB;
	});
	return { ranges, inserted };
}

export class DocumentText {
	// A flat copy of the text of one document, the changes from that document on, and the
	// document they lead to.
	#base: string | null = null;
	#changes: ChangeSet | null = null;
	#doc: Text | null = null;

	/** A change of the document from `before` to `after`, whoever made it. */
	follow(before: Text, changes: ChangeSet, after: Text): void {
		// A document put in place without passing here (a new state) breaks the chain.
		if (this.#doc !== null && this.#doc !== before) this.#base = null;
		if (this.#base !== null)
			this.#changes = this.#changes ? this.#changes.compose(changes) : changes;
		this.#doc = after;
	}

	/** The whole text of `doc`. */
	read(doc: Text): string {
		if (this.#base !== null && this.#doc === doc) {
			if (!this.#changes) return this.#base;
			const { ranges, inserted } = spread(this.#changes);
			if (ranges <= MAX_RANGES && inserted <= MAX_INSERTED)
				return applyChanges(this.#base, this.#changes);
		}
		this.#base = doc.toString();
		this.#changes = null;
		this.#doc = doc;
		return this.#base;
	}
}
