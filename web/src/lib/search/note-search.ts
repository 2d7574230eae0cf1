// What the note page asks of the search index. The index does not take notes yet.

/** A range of characters in a note's text. */
export interface TextRange {
	from: number;
	to: number;
}

/** Takes the note into the index a while after its last change. */
export function scheduleSearchUpdate(id: string, title: string, content: string): void {
	void id;
	void title;
	void content;
}

/** The first match of the search terms in the text; none while the index has no matching. */
export function findMatch(content: string, terms: readonly string[]): TextRange | null {
	void content;
	void terms;
	return null;
}
