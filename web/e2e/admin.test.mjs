// The administration page in the browser build against the development account server and
// relay: the user table with its counts for an administrator, and the refusals for others.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { deploymentContext, root, startDeployment } from './harness.mjs';

let deployment;
let site;

before(async () => {
	deployment = await startDeployment();
	({ site } = deployment);
});

after(() => deployment?.stop());

let people = 0;

/** A browser profile of its own, signed up as a new user, with its console kept. */
async function person(name, fields = {}) {
	const context = await deploymentContext(deployment, { viewport: { width: 1300, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	const consoleLines = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	page.on('console', (message) => consoleLines.push(message.text()));
	await page.goto(site.url + '/settings');
	const email = `${name.toLowerCase()}-${Date.now()}-${people++}@example.test`;
	const id = await page.evaluate(
		async ({ api, body }) => {
			const response = await fetch(api + '/api/auth/sign-up/email', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify(body)
			});
			return (await response.json()).user.id;
		},
		{
			api: deployment.accounts.url,
			body: { email, password: 'correct horse 2', name, ...fields }
		}
	);
	return { context, page, errors, consoleLines, id, email };
}

const table = (page) => page.getByRole('table', { name: 'Users' });
const rowOf = (page, text) => table(page).locator('tbody tr').filter({ hasText: text });
const cells = async (row) => (await row.locator('td').allInnerTexts()).map((t) => t.trim());

async function waitFor(what, check, limitMs = 15_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		if (await check()) return;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}

test('an administrator sees every user with the counts, the device’s own notes included', async () => {
	const plain = await person('Plain');
	const admin = await person('Root', { username: `root${Date.now()}`, displayUsername: 'Root' });
	await deployment.accounts.updateUser(admin.id, { role: 'user, Admin', emailVerified: 1 });
	await deployment.accounts.updateUser(plain.id, { nickname: 'Plainy' });

	// A note made on this device before the page opens, and one folder.
	const { page } = admin;
	await page.goto(site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	await page
		.getByRole('navigation', { name: 'Primary' })
		.getByRole('button', { name: 'New folder' })
		.click();

	// The Admin link shows for the role and leads to the page.
	const adminLink = page
		.getByRole('navigation', { name: 'Account' })
		.getByRole('link', { name: 'Admin' });
	await adminLink.click();
	await page.waitForURL(site.url + '/admin');
	assert.equal(await page.title(), 'Admin – Tavelo');

	const row = rowOf(page, admin.email);
	await waitFor('the counts of the pushed note and the folder', async () => {
		if ((await row.count()) !== 1) return false;
		const [, , , notes, , folders] = await cells(row);
		return notes === '1' && folders === '1';
	});
	const [userCell, nickname, email, notes, shared, folders, created, lastSignIn] = await cells(row);
	assert.match(userCell, /^R\s+Root\s+@root\d+$/, 'initial disc, name and username');
	assert.deepEqual([nickname, email, notes, shared, folders], ['—', admin.email, '1', '0', '1']);
	assert.equal(await row.getByRole('img', { name: 'Verified email' }).count(), 1);
	assert.match(created, /^\d\d\/\d\d\/\d\d \d\d:\d\d$/);
	assert.match(lastSignIn, /^\d\d\/\d\d\/\d\d \d\d:\d\d$/);

	const other = await cells(rowOf(page, plain.email));
	assert.deepEqual(other.slice(1, 6), ['Plainy', plain.email, '0', '0', '0']);
	assert.match(other[0], /^P\s+Plain\s+—$/);
	assert.equal(
		await rowOf(page, plain.email).getByRole('img', { name: 'Verified email' }).count(),
		0
	);

	const headers = await table(page).locator('th').allInnerTexts();
	assert.deepEqual(headers, [
		'User',
		'Nickname',
		'Email',
		'Notes',
		'Shared',
		'Folders',
		'Created account',
		'Last sign in'
	]);
	const listed = await table(page).locator('tbody tr').count();
	assert.equal(await page.locator('.admin header .count').innerText(), `${listed} users`);

	// Once for the first load and once after the push.
	await waitFor(
		'the second load',
		async () =>
			admin.consoleLines.filter((l) => l.startsWith('[admin-counts] received user note counts'))
				.length === 2
	);

	await mkdir(join(root, 'artifacts/pages'), { recursive: true });
	await page.screenshot({ path: join(root, 'artifacts/pages/admin.png') });
	// A narrow window scrolls the table inside its box, not the page.
	await page.setViewportSize({ width: 700, height: 700 });
	const box = page.locator('.table-box');
	assert.ok(await box.evaluate((el) => el.scrollWidth > el.clientWidth));
	await page.screenshot({ path: join(root, 'artifacts/pages/admin-narrow.png') });
	assert.deepEqual([...admin.errors, ...plain.errors], []);
	await admin.context.close();
	await plain.context.close();
});

test('everybody else gets the refusal as the page’s error, and no Admin link', async () => {
	const plain = await person('Nobody');
	const { page } = plain;
	await page.goto(site.url + '/admin');
	await page.getByText('Only administrators can view the user list.').waitFor();
	assert.equal(await table(page).count(), 0);
	assert.equal(await page.getByText('Loading…').count(), 0);
	assert.equal(
		await page
			.getByRole('navigation', { name: 'Account' })
			.getByRole('link', { name: 'Admin' })
			.count(),
		0
	);
	await plain.context.close();

	// Signed out: the client does not even ask the relay.
	const context = await deploymentContext(deployment);
	const anonymous = await context.newPage();
	const asked = [];
	anonymous.on('request', (r) => r.url().includes('/api/admin/') && asked.push(r.url()));
	await anonymous.goto(site.url + '/admin');
	await anonymous.getByText('Sign in to view admin.').waitFor();
	assert.equal(await anonymous.locator('.admin header .count').innerText(), '0 users');
	assert.deepEqual(asked, []);
	await context.close();
});
