// The one form of note id this client makes and takes: a UUID in lower-case hexadecimal with
// hyphens. An id is a database name, a relay document name and a line of a vault file's
// frontmatter, so an id of any other form (a line break in it, say) from a peer's index or the
// relay is ignored rather than passed on.
const NOTE_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function isNoteId(value: unknown): value is string {
	return typeof value === 'string' && NOTE_ID.test(value);
}
