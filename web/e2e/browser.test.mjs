import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startAccountServer } from '../../dev/servers/harness.mjs';
import { launchBrowser, serveBrowserBuild } from './harness.mjs';

let site;
let browser;
let accounts;

before(async () => {
	site = await serveBrowserBuild();
	accounts = await startAccountServer({ trustedOrigins: [site.url] });
	browser = await launchBrowser();
});

after(async () => {
	await browser?.close();
	await accounts?.stop();
	await site?.close();
});

test('the browser build boots on any route and is not the desktop build', async () => {
	const page = await browser.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	// Every path loads the start page; the client's router then shows the route
	// (one it does not know yet gets its error page).
	await page.goto(site.url + '/no/such/page');
	await page.getByText('404').waitFor();
	await page.goto(site.url + '/');
	await page.getByRole('heading', { name: 'Tavelo' }).waitFor();
	// A first visit opens the welcome note.
	await page.waitForFunction(() => document.title === 'Write markdown together – Tavelo');
	// No window controls outside the desktop shell, and no shell to call.
	assert.equal(await page.getByRole('button', { name: 'Close window' }).count(), 0);
	assert.equal(
		await page.evaluate(() => window.__TAVELO__.invoke('mirror_scan').catch((e) => e)),
		'The desktop shell is not available'
	);
	assert.deepEqual(errors, []);
	await page.close();
});

test('from the browser build, the account server signs a user up and keeps the session in its cookie', async () => {
	const page = await browser.newPage();
	await page.goto(site.url + '/');
	const result = await page.evaluate(async (api) => {
		const post = (path, body) =>
			fetch(api + path, {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify(body)
			});
		const email = `grace-${Date.now()}@example.invalid`;
		const signUp = await post('/sign-up/email', {
			email,
			password: 'correct horse 2',
			name: 'Grace'
		});
		const session = await fetch(api + '/get-session', { credentials: 'include' }).then((r) =>
			r.json()
		);
		return {
			status: signUp.status,
			exposedToken: Boolean(signUp.headers.get('set-auth-token')),
			email,
			sessionEmail: session?.user?.email
		};
	}, accounts.url + '/api/auth');
	assert.equal(result.status, 200);
	assert.ok(result.exposedToken, 'the set-auth-token header is readable across origins');
	assert.equal(result.sessionEmail, result.email);
	await page.close();
});
