// The frame around every page in the browser build: routes, the sidebar and bottom bar, the
// keys and clicks that make notes, scroll memory and the session check, against the development
// account server and relay.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startDeployment } from './harness.mjs';

let deployment;
let site;
let accounts;
let relay;
let browser;

before(async () => {
	deployment = await startDeployment();
	({ site, accounts, relay, browser } = deployment);
});

after(async () => {
	await deployment?.stop();
});

/** A fresh browser profile with this run's servers as the deployment's settings. */
async function open(path, { viewport = { width: 1200, height: 800 }, holdSession } = {}) {
	const context = await browser.newContext({ viewport });
	const env = { PUBLIC_AUTH_URL: accounts.url, PUBLIC_SYNC_URL: relay.url };
	await context.route('**/_app/env.js', (route) =>
		route.fulfill({
			contentType: 'text/javascript',
			body: `export const env=${JSON.stringify(env)}`
		})
	);
	if (holdSession) {
		await context.route('**/api/auth/get-session', async (route) => {
			await holdSession;
			await route.continue();
		});
	}
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	if (path) await page.goto(site.url + path);
	return { context, page, errors };
}

const pane = (page) => page.locator('.page-pane');
const scrollTop = (page) => pane(page).evaluate((el) => el.scrollTop);
const scrollTo = (page, top) => pane(page).evaluate((el, top) => (el.scrollTop = top), top);
const sidebarNoteLinks = (page) => page.locator('#app-sidebar a[href^="/notes/"]');
const noteUrl = /\/notes\/[0-9a-f-]{36}$/;
const primary = (page) => page.getByRole('navigation', { name: 'Primary' });
const account = (page) => page.getByRole('navigation', { name: 'Account' });

async function waitFor(what, check, limitMs = 10_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		if (await check()) return;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}

test('an unknown path shows the error page inside the frame, and every route renders', async () => {
	const { context, page, errors } = await open('/no/such/page');
	await page.getByRole('heading', { name: 'Not Found' }).waitFor();
	const section = page.getByRole('region', { name: 'Not Found' });
	assert.equal(await section.locator('.status').innerText(), '404');
	assert.ok(await page.locator('#app-sidebar').isVisible(), 'the error page sits inside the frame');

	await section.getByRole('link', { name: 'Back to notes' }).click();
	await page.waitForURL(site.url + '/');
	// The route change is announced with the new title: the home page's own while it decides,
	// before it opens the welcome note for this first visit.
	await waitFor(
		'the announcement',
		async () => (await page.locator('#svelte-announcer').innerText()) === 'Tavelo'
	);
	await waitFor(
		'the welcome note',
		async () => (await page.title()) === 'Write markdown together – Tavelo'
	);

	const titles = {
		'/activity': 'Activity – Tavelo',
		'/admin': 'Admin – Tavelo',
		'/create-account': 'Create account on Tavelo',
		'/download': 'Download Tavelo',
		'/invites/abc': 'Invitation – Tavelo',
		'/reset-password': 'Reset Tavelo password',
		'/reset-password?token=t': 'Reset your Tavelo password',
		'/settings': 'Settings – Tavelo',
		'/sign-in': 'Sign in to Tavelo'
	};
	// Every title a page shows is kept: the invitation page goes on to the sign-in page as soon
	// as it knows nobody is signed in, which may come before a look at the title.
	await page.addInitScript(() => {
		window.__titles = [];
		new MutationObserver(() => window.__titles.push(document.title)).observe(document, {
			subtree: true,
			childList: true,
			characterData: true
		});
	});
	for (const [path, title] of Object.entries(titles)) {
		await page.goto(site.url + path);
		await waitFor(`the title of ${path}`, async () =>
			(await page.evaluate(() => [...window.__titles, document.title])).includes(title)
		);
	}
	assert.deepEqual(errors, []);
	await context.close();
});

test('the sidebar toggle hides and shows the sidebar', async () => {
	const { context, page } = await open('/settings');
	const toggle = page.locator('.sidebar-toggle');
	const app = page.locator('.app');
	const sidebar = page.locator('#app-sidebar');
	assert.equal(await toggle.getAttribute('aria-label'), 'Hide sidebar');
	assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
	assert.equal(await toggle.getAttribute('aria-controls'), 'app-sidebar');

	// Every class the root element goes through, since the transition classes last only 260 ms.
	await app.evaluate((el) => {
		window.__classes = [];
		new MutationObserver(() => window.__classes.push(el.className)).observe(el, {
			attributes: true,
			attributeFilter: ['class']
		});
	});
	const seen = async (name) =>
		(await page.evaluate(() => window.__classes)).some((c) => c.includes(name));

	await toggle.click();
	assert.equal(await toggle.getAttribute('aria-label'), 'Show sidebar');
	assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
	assert.match(await app.getAttribute('class'), /sidebar-collapsed/);
	assert.ok(await seen('sidebar-collapsing'));
	assert.equal(await sidebar.getAttribute('aria-hidden'), 'true');
	assert.equal(await sidebar.evaluate((el) => el.inert), true);
	assert.equal(
		await primary(page).count(),
		0,
		'a closed sidebar is out of reach of assistive technology'
	);
	await waitFor(
		'the transition to end',
		async () => !/sidebar-collapsing/.test(await app.getAttribute('class'))
	);

	await toggle.click();
	assert.equal(await toggle.getAttribute('aria-label'), 'Hide sidebar');
	assert.ok(await seen('sidebar-expanding'));
	await waitFor(
		'the transition to end',
		async () => !/sidebar-expanding/.test(await app.getAttribute('class'))
	);
	assert.doesNotMatch(await app.getAttribute('class'), /sidebar-collapsed/);
	assert.equal(await sidebar.evaluate((el) => el.inert), false);
	await primary(page).getByRole('button', { name: 'Search' }).waitFor();
	await context.close();
});

test('"Sign in" shows only once a check has found nobody, and never for an anonymous user', async () => {
	let release;
	const held = new Promise((resolve) => (release = resolve));
	const { context, page } = await open('/settings', { holdSession: held });
	await account(page).getByRole('link', { name: 'Settings' }).waitFor();
	assert.equal(await account(page).getByRole('link', { name: 'Sign in' }).count(), 0);
	release();
	await account(page).getByRole('link', { name: 'Sign in' }).waitFor();
	assert.equal(await account(page).getByRole('link', { name: 'Admin' }).count(), 0);

	// An anonymous account counts as signed in, and its index goes to the relay under its id.
	const indexNames = [];
	page.on('websocket', (ws) =>
		ws.on('framesent', ({ payload }) => {
			const bytes = Buffer.from(payload);
			indexNames.push(bytes.subarray(1, 1 + bytes[0]).toString());
		})
	);
	const userId = await page.evaluate(async (api) => {
		const answer = await fetch(api + '/sign-in/anonymous', {
			method: 'POST',
			credentials: 'include',
			headers: { 'content-type': 'application/json' },
			body: '{}'
		});
		return (await answer.json()).user.id;
	}, accounts.url + '/api/auth');
	await primary(page).getByRole('link', { name: 'Activity' }).click();
	await page.waitForURL(/\/activity$/);
	await waitFor(
		'the link to go',
		async () => (await account(page).getByRole('link', { name: 'Sign in' }).count()) === 0
	);
	await waitFor('the index connection', () => indexNames.includes(`index:${userId}`));
	await context.close();
});

test('⌘K and Ctrl+K toggle the search dialog; with Shift or Alt they do nothing', async () => {
	const { context, page } = await open('/settings');
	await primary(page).waitFor();
	const dialog = page.getByRole('dialog', { name: 'Search' });
	for (const key of ['Meta+k', 'Control+k', 'Meta+K']) {
		await page.keyboard.press(key);
		await dialog.waitFor();
		await page.keyboard.press(key);
		await dialog.waitFor({ state: 'detached' });
	}
	for (const key of ['Meta+Shift+k', 'Meta+Alt+k', 'Control+Shift+k'])
		await page.keyboard.press(key);
	await page.keyboard.press('Meta+n'); // something that surely renders, to flush any dialog
	await page.waitForURL(noteUrl);
	assert.equal(await dialog.count(), 0);

	// The sidebar's button shows its key on hover, and the dialog closes itself.
	const search = primary(page).getByRole('button', { name: 'Search' });
	await search.hover();
	assert.equal(await search.locator('kbd').innerText(), '⌘K');
	await search.click();
	await dialog.waitFor();
	await page.keyboard.press('Escape');
	await dialog.waitFor({ state: 'detached' });
	await context.close();
});

test('⌘N, "New note" and plain clicks on "/notes/new" links each make one note; Ctrl+N and modified clicks do not', async () => {
	const { context, page, errors } = await open('/settings');
	await primary(page).waitFor();
	const notes = () => sidebarNoteLinks(page).count();
	const made = async (count) => {
		await page.waitForURL(noteUrl);
		await waitFor(`${count} notes`, async () => (await notes()) === count);
		const state = await page.evaluate(() => history.state);
		assert.equal(
			JSON.stringify(state).includes('"focusEditor":true'),
			true,
			'opened with the editor focused'
		);
	};

	await page.keyboard.press('Meta+n');
	await made(1);

	await page.goto(site.url + '/settings');
	await primary(page).getByRole('button', { name: 'New note' }).click();
	await made(2);

	// A link to "/notes/new" anywhere in the client creates the note in place.
	await page.goto(site.url + '/settings');
	await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
	await page.evaluate(() => {
		const link = document.createElement('a');
		link.href = '/notes/new';
		link.id = 'make';
		link.innerHTML = '<span>Make a note</span>';
		document.querySelector('.page-pane section').append(link);
		// Whether the frame took the click, seen from the link; then the browser's own handling
		// of a modified click (a new tab or window) is kept out of the test.
		window.__taken = [];
		for (const type of ['click', 'auxclick']) {
			link.addEventListener(type, (event) => {
				window.__taken.push(event.defaultPrevented);
				event.preventDefault();
			});
		}
	});
	const link = page.locator('#make span');
	for (const modifiers of [['Meta'], ['Control'], ['Shift'], ['Alt']])
		await link.click({ modifiers });
	await link.click({ button: 'middle' });
	await page.keyboard.press('Control+n');
	await page.keyboard.press('Meta+Shift+n');
	assert.deepEqual(await page.evaluate(() => window.__taken), [false, false, false, false, false]);
	assert.equal(page.url(), site.url + '/settings');
	assert.equal(await notes(), 2);

	await link.click();
	await made(3);
	assert.deepEqual(errors, []);
	await context.close();
});

test('each page keeps its scroll offset; the compact title follows the heading', async () => {
	const { context, page } = await open('/settings');
	await page.addStyleTag({
		content: '.page-pane > :first-child { min-height: 4000px !important }'
	});
	const header = page.locator('.main-header');
	await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
	await scrollTo(page, 700);

	await primary(page).getByRole('link', { name: 'Activity' }).click();
	await page.waitForURL(/\/activity$/);
	await waitFor('a page never seen to start at the top', async () => (await scrollTop(page)) === 0);
	assert.equal(await header.locator('.compact-title').innerText(), 'Activity');
	assert.doesNotMatch(await header.getAttribute('class'), /compact-title-visible/);
	await scrollTo(page, 300);
	await waitFor('the compact title', async () =>
		/compact-title-visible/.test(await header.getAttribute('class'))
	);
	await scrollTo(page, 0);
	await waitFor(
		'the compact title to hide',
		async () => !/compact-title-visible/.test(await header.getAttribute('class'))
	);
	await scrollTo(page, 300);

	await account(page).getByRole('link', { name: 'Settings' }).click();
	await page.waitForURL(/\/settings$/);
	await waitFor('the offset of settings', async () => (await scrollTop(page)) === 700);
	await primary(page).getByRole('link', { name: 'Activity' }).click();
	await waitFor('the offset of activity', async () => (await scrollTop(page)) === 300);
	assert.match(
		await primary(page).getByRole('link', { name: 'Activity' }).getAttribute('class'),
		/active/
	);

	// Home and note pages scroll themselves and have no compact title.
	await page.goto(site.url + '/');
	await waitFor(
		'the welcome note',
		async () => (await page.title()) === 'Write markdown together – Tavelo'
	);
	assert.equal(await header.locator('.compact-title').count(), 0);
	assert.match(await page.locator('.main').getAttribute('class'), /editor-main/);
	await context.close();
});

test('a narrow window has the bottom navigation instead of the sidebar', async () => {
	const { context, page } = await open('/settings', { viewport: { width: 600, height: 800 } });
	const bottom = page.getByRole('navigation', { name: 'Bottom navigation' });
	await bottom.waitFor();
	assert.equal(await page.locator('#app-sidebar').isVisible(), false);
	assert.equal(await page.locator('.sidebar-toggle').isVisible(), false);
	await bottom.getByRole('link', { name: 'Sign in' }).waitFor();
	const names = (await bottom.locator('a, button').allInnerTexts()).map((t) => t.trim());
	assert.deepEqual(names, ['Notes', 'Search', 'Activity', 'Settings', 'Sign in']);
	assert.equal(
		await bottom.getByRole('link', { name: 'Settings' }).getAttribute('aria-current'),
		'page'
	);

	await page.addStyleTag({
		content: '.page-pane > :first-child { min-height: 4000px !important }'
	});
	await bottom.getByRole('link', { name: 'Activity' }).click();
	await page.waitForURL(/\/activity$/);
	assert.equal(
		await bottom.getByRole('link', { name: 'Activity' }).getAttribute('aria-current'),
		'page'
	);
	await scrollTo(page, 900);
	// The link to the page already shown takes it back to the top instead of navigating.
	await bottom.getByRole('link', { name: 'Activity' }).click();
	await waitFor('the pane to reach the top', async () => (await scrollTop(page)) === 0);

	await bottom.getByRole('button', { name: 'Search' }).click();
	await page.getByRole('dialog', { name: 'Search' }).waitFor();
	await context.close();
});
