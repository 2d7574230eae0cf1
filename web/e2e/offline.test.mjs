// The offline cache of the browser build in Chromium, served over loopback http as a static
// host serves it: registered the way a deployment would, it precaches the build, keeps pages
// working without the network, and never holds a private answer.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, serveBrowserBuild } from './harness.mjs';

let site;
let browser;

before(async () => {
	site = await serveBrowserBuild();
	browser = await launchBrowser();
});

after(async () => {
	await browser?.close();
	await site?.close();
});

/** Every cache of the origin with the paths (and queries) it holds. */
const cacheContents = (page) =>
	page.evaluate(async () => {
		const out = {};
		for (const name of await caches.keys()) {
			const keys = await (await caches.open(name)).keys();
			out[name] = keys.map((r) => {
				const url = new URL(r.url);
				return url.pathname + url.search;
			});
		}
		return out;
	});

test('a registered worker serves the client offline and never caches API answers or tokens', async () => {
	const context = await browser.newContext();
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	await page.goto(site.url + '/settings');
	assert.equal(
		await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)),
		0,
		'the client does not register the worker itself'
	);

	// As a deployment would: register it for the site's scope and wait until it controls the page.
	await page.evaluate(async () => {
		const controlled = new Promise((resolve) =>
			navigator.serviceWorker.addEventListener('controllerchange', resolve, { once: true })
		);
		await navigator.serviceWorker.register('/service-worker.js');
		await controlled;
	});
	const precached = (await cacheContents(page))['tavelo-cache-0.24.1'];
	assert.ok(precached, 'the cache is named after the client version');
	const script = precached.find((p) => /^\/_app\/immutable\/entry\/app\.[^/]+\.js$/.test(p));
	assert.ok(script, 'the entry script is precached');
	for (const path of [
		'/favicon.svg',
		'/manifest.webmanifest',
		'/robots.txt',
		'/download/Tavelo_0.12.5_universal.dmg',
		'/download/Tavelo_0.12.5_universal.dmg.sha256',
		'/download/Tavelo_0.8.14_universal.dmg.sha256'
	]) {
		assert.ok(precached.includes(path), `${path} is precached`);
	}
	for (const path of ['/', '/index.html', '/_app/env.js', '/_app/version.json']) {
		assert.ok(!precached.includes(path), `${path} is not precached`);
	}

	// Same-origin requests of every kind while online. The static host answers every unknown
	// path with 200, just as an API behind the same host would answer.
	const statuses = await page.evaluate(async () => {
		const ask = (path, init) => fetch(path, init).then((r) => r.status);
		return [
			await ask('/api/admin/users'),
			await ask('/api/documents/x/collaborators?y=1'),
			await ask('/notes-export.json', { headers: { Authorization: 'Bearer secret-token' } }),
			await ask('/posted.json', { method: 'POST', body: '{}' }),
			await ask('/plain.json')
		];
	});
	assert.deepEqual(statuses, [200, 200, 200, 200, 200]);
	// Navigations through the worker: the pages join the cache.
	await page.goto(site.url + '/');
	await page.goto(site.url + '/settings');
	await page.waitForFunction(() => document.title === 'Settings – Tavelo');

	const held = Object.values(await cacheContents(page)).flat();
	assert.ok(held.includes('/plain.json'), 'an ordinary GET is kept');
	assert.ok(
		held.includes('/') && held.includes('/settings'),
		'the pages that were loaded are kept'
	);
	assert.deepEqual(
		held.filter((p) => p.startsWith('/api/') || p === '/notes-export.json' || p === '/posted.json'),
		[],
		'no API answer, no request with a token and no POST is in any cache'
	);

	await context.setOffline(true);
	const offline = await page.evaluate(
		async ({ script }) => {
			const ask = (path, init) =>
				fetch(path, init).then(
					async (r) =>
						`${r.status} ${(await r.text()).startsWith('<!doctype html>') ? 'html' : 'data'}`,
					() => 'failed'
				);
			return {
				script: await ask(script),
				plain: await ask('/plain.json'),
				uncached: await ask('/never-seen.js'),
				api: await ask('/api/admin/users'),
				token: await ask('/notes-export.json', {
					headers: { Authorization: 'Bearer secret-token' }
				})
			};
		},
		{ script }
	);
	assert.deepEqual(offline, {
		script: '200 data',
		plain: '200 html', // what the host answered online, kept as it was
		uncached: 'failed', // not the start page: only navigations fall back to it
		api: 'failed',
		token: 'failed'
	});

	// A page never loaded before opens offline from the cached start page.
	await page.goto(site.url + '/download');
	await page.getByRole('heading', { name: 'Tavelo for Mac' }).waitFor();
	assert.equal(await page.title(), 'Download Tavelo');
	assert.deepEqual(errors, []);
	await context.close();
});
