import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { contentSecurityPolicy, inlineScriptHashes } from '$lib/config/csp.js';
import config from '../../svelte.config.js';

describe('contentSecurityPolicy', () => {
	const cases: [string, string, string[]][] = [
		[
			'http://127.0.0.1:8787',
			'ws://127.0.0.1:8788/sync',
			['self', 'http://127.0.0.1:8787', 'ws://127.0.0.1:8788', 'http://127.0.0.1:8788']
		],
		[
			'https://accounts.example/api/auth',
			'wss://relay.example:8443/sync',
			['self', 'https://accounts.example', 'wss://relay.example:8443', 'https://relay.example:8443']
		],
		['https://h.example', 'wss://h.example/sync', ['self', 'https://h.example', 'wss://h.example']],
		['https://accounts.example/', '', ['self', 'https://accounts.example']],
		['not a url', 'also not', ['self']]
	];
	it.each(cases)('auth %s and relay %s connect to %j', (authUrl, syncUrl, connect) => {
		expect(contentSecurityPolicy({ authUrl, syncUrl, inlineScripts: [] })['connect-src']).toEqual(
			connect
		);
	});

	it('loads script only from the app and its own inline scripts, and no plugins or frames', () => {
		const policy = contentSecurityPolicy({
			authUrl: 'http://127.0.0.1:8787',
			syncUrl: 'ws://127.0.0.1:8788/sync',
			inlineScripts: ['sha256-abc=']
		});
		expect(policy['default-src']).toEqual(['self']);
		expect(policy['script-src']).toEqual(['self', 'sha256-abc=']);
		expect(policy['style-src']).toEqual(['self', 'unsafe-inline']);
		for (const directive of ['object-src', 'frame-src', 'child-src'])
			expect(policy[directive]).toEqual(['none']);
		expect(policy['base-uri']).toEqual(['self']);
		// A note may embed pictures from anywhere.
		expect(policy['img-src']).toEqual(['self', 'data:', 'blob:', 'http:', 'https:']);
		const sources = Object.values(policy).flat();
		expect(sources).not.toContain('unsafe-eval');
		expect(sources.filter((s) => s === 'unsafe-inline')).toHaveLength(1);
	});
});

describe('inlineScriptHashes', () => {
	it('hashes the text of each inline script as CSP does, and skips scripts loaded from a file', () => {
		const html =
			'<head><script>alert(1)</script><script src="/a.js"></script>' +
			'<SCRIPT type="module">\n\tlet a = "é";\n</SCRIPT></head>';
		const utf8 = createHash('sha256').update('\n\tlet a = "é";\n', 'utf8').digest('base64');
		expect(inlineScriptHashes(html)).toEqual([
			'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=',
			`sha256-${utf8}`
		]);
		expect(inlineScriptHashes('<p>no scripts</p>')).toEqual([]);
	});
});

describe('the desktop build', () => {
	it('gives the start page a policy that lets its own inline script run, and only that', () => {
		const csp = config.kit?.csp;
		expect(csp?.mode).toBe('hash');
		// Cut out by hand here, not by the module under test: the start page's scripts are plain
		// "<script>" elements.
		const app = readFileSync(new URL('../../src/app.html', import.meta.url), 'utf8');
		const inline = app
			.split('<script>')
			.slice(1)
			.map((rest) => rest.slice(0, rest.indexOf('</script>')))
			.map((text) => `sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}`);
		expect(inline.length).toBeGreaterThan(0);
		expect(csp?.directives?.['script-src']).toEqual(['self', ...inline]);
		expect(csp?.directives?.['connect-src']).toEqual([
			'self',
			'http://127.0.0.1:8787',
			'ws://127.0.0.1:8788',
			'http://127.0.0.1:8788'
		]);
	});
});
