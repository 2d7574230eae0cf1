// The search index over every note's text, held while somebody needs it.

/** Takes a hold on the index; the returned function gives it back. */
export function acquireSearchIndex(): () => void {
	return () => {};
}
