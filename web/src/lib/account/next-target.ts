// Where the account pages send the user after success. Only a path of this site is followed;
// anything that could take the user to another origin falls back to the activity feed.

export const DEFAULT_TARGET = '/activity';

/**
 * The target for a `next` query value, for a page at `origin`. The textual test keeps out
 * "//host" and absolute URLs; resolving against the page keeps out what the URL parser still
 * turns into another origin, such as "/\host" (a backslash counts as a slash) or "/<tab>/host"
 * (tabs and newlines are dropped).
 */
export function nextTarget(next: string | null | undefined, origin: string): string {
	const text = next ?? '';
	if (!text.startsWith('/') || text[1] === '/') return DEFAULT_TARGET;
	let base: URL;
	let url: URL;
	try {
		base = new URL(origin);
		url = new URL(text, base);
	} catch {
		return DEFAULT_TARGET;
	}
	// Protocol and host rather than `origin`: the desktop build's own scheme has the opaque
	// origin "null", which every URL of that scheme would match.
	if (url.protocol !== base.protocol || url.host !== base.host) return DEFAULT_TARGET;
	return text;
}

/** The query the sign-in and create-account switch links carry the target on with. */
export function nextQuery(target: string): string {
	return target === DEFAULT_TARGET ? '' : `?next=${encodeURIComponent(target)}`;
}
