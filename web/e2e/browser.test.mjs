import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, serveBuild } from './harness.mjs';

let site;
let browser;

before(async () => {
	site = await serveBuild();
	browser = await launchBrowser();
});

after(async () => {
	await browser?.close();
	await site?.close();
});

test('the browser build boots on any route and is not the desktop build', async () => {
	const page = await browser.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	// Every path loads the start page; the client's router then shows the route
	// (one it does not know yet gets its error page).
	await page.goto(site.url + '/notes/some-id');
	await page.getByText('404').waitFor();
	await page.goto(site.url + '/');
	await page.getByRole('heading', { name: 'Tavelo' }).waitFor();
	assert.equal(await page.title(), 'Tavelo');
	// No window controls outside the desktop shell, and no shell to call.
	assert.equal(await page.getByRole('button', { name: 'Close window' }).count(), 0);
	assert.equal(
		await page.evaluate(() => window.__TAVELO__.invoke('mirror_scan').catch((e) => e)),
		'The desktop shell is not available'
	);
	assert.deepEqual(errors, []);
	await page.close();
});
