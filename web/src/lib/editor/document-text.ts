// The editor's document as one string, for the page's handler of the user's edits. Joining a
// long note's lines anew after every keystroke costs milliseconds and a megabyte of garbage; the
// string of the last edit with the changes since then spliced in is the same text for less.
import type { ChangeSet, Text } from '@codemirror/state';

/** The text after `changes`, given the text they start from. */
export function applyChanges(text: string, changes: ChangeSet): string {
	const parts: string[] = [];
	let done = 0;
	changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
		parts.push(text.slice(done, fromA), inserted.toString());
		done = toA;
	});
	parts.push(text.slice(done));
	return parts.join('');
}

export class DocumentText {
	// The last string made, the changes from its document on, and the document they lead to.
	#text: string | null = null;
	#changes: ChangeSet | null = null;
	#doc: Text | null = null;

	/** A change of the document from `before` to `after`, whoever made it. */
	follow(before: Text, changes: ChangeSet, after: Text): void {
		// A document put in place without passing here (a new state) breaks the chain.
		if (this.#doc !== null && this.#doc !== before) this.#text = null;
		this.#changes = this.#changes && this.#text !== null ? this.#changes.compose(changes) : changes;
		this.#doc = after;
	}

	/** The whole text of `doc`. */
	read(doc: Text): string {
		if (this.#text === null || this.#doc !== doc) this.#text = doc.toString();
		else if (this.#changes) this.#text = applyChanges(this.#text, this.#changes);
		this.#changes = null;
		this.#doc = doc;
		return this.#text;
	}
}
