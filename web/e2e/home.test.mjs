// The home page in the browser build against the development account server and relay: the
// welcome note on a first visit, the landing once that note has moved to an account, where a
// signed-in user is sent, and an account server that does not answer in time.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { deploymentContext, root, startDeployment } from './harness.mjs';

const WELCOME_ID = 'a1f0c3d2-5b47-4e18-9c6a-7d2e8f0b1a34';
const WELCOME_TITLE = 'Write markdown together – Tavelo';

let deployment;
let site;

before(async () => {
	deployment = await startDeployment();
	({ site } = deployment);
	await mkdir(join(root, 'artifacts/pages'), { recursive: true });
});

after(() => deployment?.stop());

async function open(options = {}) {
	const context = await deploymentContext(deployment, {
		viewport: { width: 1200, height: 800 },
		...options
	});
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	return { context, page, errors };
}

const accountCall = (page, path, body = {}) =>
	page.evaluate(
		async ({ url, body }) => {
			const response = await fetch(url, {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify(body)
			});
			return response.status;
		},
		{ url: `${deployment.accounts.url}/api/auth${path}`, body }
	);

const welcomeRegion = (page) => page.getByRole('region', { name: 'Welcome' });
const sidebarNotes = (page) => page.locator('#app-sidebar a[href^="/notes/"]');
const path = (page) => new URL(page.url()).pathname;

test('a first visit opens the welcome note; once it has moved to an account, the landing shows', async () => {
	const { context, page, errors } = await open();
	await page.goto(site.url + '/');
	await page.waitForFunction((title) => document.title === title, WELCOME_TITLE);
	await page.getByRole('heading', { name: 'Write markdown together' }).first().waitFor();
	assert.equal(path(page), '/', 'the welcome note shows at "/" itself');
	await sidebarNotes(page).filter({ hasText: 'Write markdown together' }).waitFor();
	assert.equal(await sidebarNotes(page).first().getAttribute('href'), `/notes/${WELCOME_ID}`);
	await page.screenshot({ path: join(root, 'artifacts/pages/home-welcome.png') });

	// Signing up moves the note to the account's own id; signed out again, this device has no
	// note under the fixed id any more, so the visitor gets the read-only landing.
	const email = `visitor-${Date.now()}@example.test`;
	assert.equal(
		await accountCall(page, '/sign-up/email', { email, password: 'correct horse 2', name: 'Vi' }),
		200
	);
	await page.goto(site.url + '/settings');
	await page.waitForFunction(
		(id) =>
			!document.querySelector(`#app-sidebar a[href="/notes/${id}"]`) &&
			document.querySelector('#app-sidebar a[href^="/notes/"]'),
		WELCOME_ID
	);
	assert.equal(await accountCall(page, '/sign-out'), 200);

	await page.goto(site.url + '/');
	await welcomeRegion(page).getByRole('heading', { name: 'Write markdown together' }).waitFor();
	assert.ok(await welcomeRegion(page).isVisible());
	assert.equal(await page.title(), WELCOME_TITLE);
	assert.equal(
		await welcomeRegion(page).getByRole('link', { name: 'Download for Mac' }).count(),
		0
	);
	assert.ok(
		(await welcomeRegion(page).getByRole('link', { name: 'Start a new note' }).count()) > 0
	);
	assert.equal(await page.locator('.cm-content').count(), 0, 'the landing has no editor');
	assert.equal(path(page), '/');
	assert.equal(
		await page.locator('meta[name="description"]').getAttribute('content'),
		'Tavelo is a local-first, collaborative markdown editor. Start writing in your browser with nothing to install, or download the desktop app to keep a folder of .md files in sync on your own disk.'
	);
	await page.screenshot({ path: join(root, 'artifacts/pages/home-landing.png') });

	// Signed in again on this seeded device: "/" goes on to the activity page in place of itself.
	assert.equal(
		await accountCall(page, '/sign-in/email', { email, password: 'correct horse 2' }),
		200
	);
	await page.goto(site.url + '/settings');
	await page.goto(site.url + '/');
	await page.waitForURL(site.url + '/activity');
	await page.goBack();
	await page.waitForURL(site.url + '/settings');

	// A narrow window goes to the notes instead.
	await page.setViewportSize({ width: 600, height: 800 });
	await page.goto(site.url + '/');
	await page.waitForURL(site.url + '/notes');
	assert.deepEqual(errors, []);
	await context.close();
});

test('an account server that does not answer within 2 seconds leaves the user undetermined', async () => {
	// Seeded, with nobody signed in: a known visitor would get the landing, an undetermined one
	// goes on to the target.
	let release;
	const held = new Promise((resolve) => (release = resolve));
	const { context, page, errors } = await open();
	await context.addInitScript(() => localStorage.setItem('tavelo:seeded', 'true'));
	await context.route('**/api/auth/get-session', async (route) => {
		await held;
		await route.continue().catch(() => {});
	});
	await page.goto(site.url + '/');
	await page.waitForURL(site.url + '/activity', { timeout: 10_000 });
	assert.equal(await welcomeRegion(page).count(), 0);
	release();
	assert.deepEqual(errors, []);
	await context.close();
});
