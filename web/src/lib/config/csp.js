// The desktop page's content-security policy. The shell's bridge reaches the user's files,
// keyring and database, so a markup slip that the sanitiser misses must still not load script:
// scripts come only from the app's own origin (and the start page's own inline scripts, by
// hash), there are no plugins and no frames, and the page talks to no server but its own
// account server and relay. Pictures may come from anywhere: a note may embed them.
// Plain JavaScript: the build's configuration (svelte.config.js) reads it.
import { createHash } from 'node:crypto';

/**
 * The origin of a server address, with a WebSocket scheme kept as it is; null for an empty or
 * unreadable address.
 * @param {string} url
 * @returns {string | null}
 */
function originOf(url) {
	if (!url) return null;
	try {
		const parsed = new URL(url);
		return parsed.origin === 'null' ? null : parsed.origin;
	} catch {
		return null;
	}
}

/**
 * The CSP source of each inline script of a page's markup (the SHA-256 of its text, as CSP
 * hashes it), in document order.
 * @param {string} html
 * @returns {`sha256-${string}`[]}
 */
export function inlineScriptHashes(html) {
	/** @type {`sha256-${string}`[]} */
	const hashes = [];
	for (const match of html.matchAll(/<script(?:\s[^>]*)?>([\s\S]*?)<\/script>/gi)) {
		if (/\ssrc\s*=/i.test(match[0].slice(0, match[0].indexOf('>')))) continue;
		hashes.push(`sha256-${createHash('sha256').update(match[1], 'utf8').digest('base64')}`);
	}
	return hashes;
}

/**
 * The policy's directives, in the form of the framework's `kit.csp.directives` (which adds the
 * hash of its own start-up script to `script-src`).
 * @param {{ authUrl: string, syncUrl: string, inlineScripts: `sha256-${string}`[] }} page
 *   the account server's and the relay's addresses, and the hashes of the start page's own
 *   inline scripts
 * @returns {Record<string, string[]>}
 */
export function contentSecurityPolicy({ authUrl, syncUrl, inlineScripts }) {
	const servers = new Set();
	const auth = originOf(authUrl);
	if (auth) servers.add(auth);
	const relay = originOf(syncUrl);
	if (relay) {
		servers.add(relay);
		// The relay's REST API lies on its origin, reached over HTTP(S).
		const api = originOf(syncUrl.replace(/^ws/i, 'http'));
		if (api) servers.add(api);
	}
	return {
		'default-src': ['self'],
		'script-src': ['self', ...inlineScripts],
		// Inline styles stay: the editor and the components set them; style sheets come only
		// from the app.
		'style-src': ['self', 'unsafe-inline'],
		'font-src': ['self'],
		'img-src': ['self', 'data:', 'blob:', 'http:', 'https:'],
		'media-src': ['self', 'data:', 'blob:'],
		'connect-src': ['self', ...servers],
		'worker-src': ['self'],
		'manifest-src': ['self'],
		'object-src': ['none'],
		'frame-src': ['none'],
		'child-src': ['none'],
		'base-uri': ['self'],
		'form-action': ['self']
	};
}
