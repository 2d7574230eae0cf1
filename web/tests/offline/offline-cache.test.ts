// Which requests the offline cache takes, keeps and answers with the start page, also when the
// site lives below a base path.
import { describe, expect, it } from 'vitest';
import { fallsBackToStart, keepsInCache, passesBy, precacheList } from '$lib/offline';

const ORIGIN = 'https://notes.example';

function request(path: string, { method = 'GET', mode = 'cors', auth = false } = {}) {
	const headers = new Headers(auth ? { Authorization: 'Bearer t' } : {});
	return { method, url: new URL(path, ORIGIN).href, mode, headers };
}

describe('passesBy', () => {
	it.each([
		['a script of the build', '/_app/immutable/entry/app.js', {}, '', false],
		['a page', '/notes/abc', { mode: 'navigate' }, '', false],
		['a path that only starts like the API', '/apiary/x', {}, '', false],
		['a POST', '/notes/abc', { method: 'POST' }, '', true],
		['another origin', 'https://relay.example/sync', {}, '', true],
		['the API', '/api/admin/users', {}, '', true],
		['the API root', '/api', {}, '', true],
		['the API with a query', '/api/invites?token=x', {}, '', true],
		['anything with a token', '/notes/export.md', { auth: true }, '', true],
		['the API below the base path', '/app/api/invites', {}, '/app', true],
		['the site-root API from a worker below a base path', '/api/invites', {}, '/app', true],
		['a file below the base path', '/app/favicon.svg', {}, '/app', false]
	])('%s', (_, path, options, base, passes) => {
		expect(passesBy(request(path, options), ORIGIN, base)).toBe(passes);
	});
});

it.each([
	['a whole same-origin answer', { ok: true, type: 'basic' }, true],
	['an error status', { ok: false, type: 'basic' }, false],
	['an opaque redirect', { ok: false, type: 'opaqueredirect' }, false],
	['a cross-origin answer', { ok: true, type: 'cors' }, false]
])('keepsInCache: %s', (_, response, kept) => {
	expect(keepsInCache(response)).toBe(kept);
});

it('falls back to the start page for navigations only', () => {
	expect(fallsBackToStart(request('/notes/abc', { mode: 'navigate' }))).toBe(true);
	expect(fallsBackToStart(request('/_app/immutable/chunks/x.js', { mode: 'no-cors' }))).toBe(false);
	expect(fallsBackToStart(request('/data.json', { mode: 'cors' }))).toBe(false);
});

it('precaches the immutable build files, then the downloads and the static files, under the base', () => {
	const build = [
		'/app/_app/immutable/entry/start.js',
		'/app/_app/version.json',
		'/app/_app/env.js'
	];
	const files = ['/app/favicon.svg', '/app/robots.txt'];
	expect(precacheList('/app', build, ['/download/T.dmg', '/download/T.dmg.sha256'], files)).toEqual(
		[
			'/app/_app/immutable/entry/start.js',
			'/app/download/T.dmg',
			'/app/download/T.dmg.sha256',
			'/app/favicon.svg',
			'/app/robots.txt'
		]
	);
});
