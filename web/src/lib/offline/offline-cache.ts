// The rules of the browser build's offline cache, kept apart from the worker so they can be
// read and tested on their own. Nothing here touches the Cache API.

export const CACHE_PREFIX = 'tavelo-cache-';

export const cacheName = (version: string): string => CACHE_PREFIX + version;

/** The parts of a request the rules look at. */
export interface RequestFacts {
	method: string;
	url: string;
	mode: string;
	headers: { has(name: string): boolean };
}

/**
 * What the worker fills its cache with at install: the build's immutable files, then the
 * published downloads and the static files. `build` and `files` already carry the base path;
 * `downloads` are paths from the site's root.
 */
export function precacheList(
	base: string,
	build: readonly string[],
	downloads: readonly string[],
	files: readonly string[]
): string[] {
	const immutable = build.filter((path) => path.startsWith(`${base}/_app/immutable/`));
	return [...immutable, ...downloads.map((path) => base + path), ...files];
}

const API_PATH = /^\/api(\/|$)/;

/**
 * Requests the worker leaves to the browser as if it were not there: anything but GET, other
 * origins, and private answers, which must never land in a cache that outlives the session
 * (the API under "/api/", and whatever carries the user's token).
 */
export function passesBy(request: RequestFacts, origin: string, base: string): boolean {
	if (request.method !== 'GET') return true;
	const url = new URL(request.url);
	if (url.origin !== origin) return true;
	if (request.headers.has('authorization')) return true;
	const path = url.pathname.startsWith(`${base}/`) ? url.pathname.slice(base.length) : url.pathname;
	return API_PATH.test(url.pathname) || API_PATH.test(path);
}

/** Only whole same-origin answers are kept; errors and opaque redirects pass through. */
export const keepsInCache = (response: { ok: boolean; type: string }): boolean =>
	response.ok && response.type === 'basic';

/** The start page stands in only for pages: a script or an image must not turn into HTML. */
export const fallsBackToStart = (request: RequestFacts): boolean => request.mode === 'navigate';

export const OFFLINE_NOT_CACHED = 'offline and not cached';
