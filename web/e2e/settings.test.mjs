// The settings page in the browser build against the development account server and relay:
// the profile's save rules, the picture's upload and removal, e-mail and password changes, the
// verification wait, sign-out, and what the page shows offline or without a real account.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { deploymentContext, root, startDeployment } from './harness.mjs';

let deployment;
let site;
let accounts;

before(async () => {
	deployment = await startDeployment();
	({ site, accounts } = deployment);
});

after(async () => {
	await deployment?.stop();
});

const PASSWORD = 'correct horse battery';
const OFFLINE = 'You’re offline, account settings need a connection';
const SIGNED_OUT = 'You need to be signed in to manage your account';
let counter = 0;
const newEmail = () => `settings${Date.now()}-${++counter}@example.test`;
const shots = join(root, 'artifacts/settings');

/** A browser profile of its own; `sent` lists the account and relay requests by path and body. */
async function open() {
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 1000 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	const sent = [];
	page.on('request', (r) => {
		const { pathname } = new URL(r.url());
		if (r.method() === 'OPTIONS') return;
		if (pathname.startsWith('/api/auth/'))
			sent.push({ path: pathname.slice('/api/auth'.length), body: r.postData() });
		else if (pathname.startsWith('/api/')) sent.push({ path: `${r.method()} ${pathname}` });
	});
	await page.goto(site.url + '/sign-in');
	return { context, page, errors, sent };
}

/** Signs the profile up (cookies only, as the browser build works) and returns the user. */
async function signUp(page, fields = {}) {
	const email = fields.email ?? newEmail();
	return page.evaluate(
		async ({ api, body }) => {
			const response = await fetch(api + '/api/auth/sign-up/email', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify(body)
			});
			return (await response.json()).user;
		},
		{ api: accounts.url, body: { email, password: PASSWORD, name: 'Ada', ...fields } }
	);
}

const sessionUser = (page) =>
	page.evaluate(async (url) => {
		const response = await fetch(url + '/api/auth/get-session', { credentials: 'include' });
		return (await response.json())?.user ?? null;
	}, accounts.url);

async function openSettings(page) {
	await page.goto(site.url + '/settings');
	await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
	await page.getByText('Loading your account…').waitFor({ state: 'detached' });
}

const card = (page, name) => page.getByRole('form', { name });
const status = (scope) => scope.locator('.status');

async function waitFor(what, check, limitMs = 10_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		const value = await check();
		if (value) return value;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}

test('the page in a browser build: account first, the feedback and credits, the version', async () => {
	const { context, page, errors } = await open();
	await signUp(page, { username: 'ada_first' });
	await openSettings(page);
	assert.equal(await page.title(), 'Settings – Tavelo');
	const headings = await page.locator('h2').allInnerTexts();
	assert.deepEqual(headings, ['Account settings']);
	for (const name of ['Profile', 'Email', 'Password']) await card(page, name).waitFor();
	await page.getByRole('region', { name: 'Account', exact: true }).waitFor();
	const about = page.getByRole('region', { name: 'Feedback and credits' });
	assert.match(
		await about.getByRole('group', { name: 'Feedback' }).innerText(),
		/^Send your feedback and suggestions to\s+\S+@\S+$/
	);
	assert.match(await about.getByRole('link').first().getAttribute('href'), /^mailto:/);
	assert.match(
		await about.getByRole('group', { name: 'Credits' }).innerText(),
		/^Designed and built by /
	);
	await page.getByText('Tavelo 0.24.1', { exact: true }).waitFor();
	mkdirSync(shots, { recursive: true });
	await page.screenshot({ path: join(shots, 'settings-browser.png') });
	await page.getByText('Tavelo 0.24.1', { exact: true }).scrollIntoViewIfNeeded();
	await page.screenshot({ path: join(shots, 'settings-browser-end.png') });
	assert.deepEqual(errors, []);
	await context.close();
});

test('saving the profile sends only what changed, and nothing when nothing did', async () => {
	const { context, page, errors, sent } = await open();
	await signUp(page, { username: 'Ada_Save' });
	// The account server names the display after the username at sign-up; start without one.
	await page.evaluate(
		(api) =>
			fetch(api + '/api/auth/update-user', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify({ displayUsername: null })
			}),
		accounts.url
	);
	await openSettings(page);
	const profile = card(page, 'Profile');
	const save = profile.getByRole('button', { name: 'Save profile' });
	// The page's own updates, after the one that cleared the display name.
	const updates = () =>
		sent
			.filter((r) => r.path === '/update-user')
			.slice(1)
			.map((r) => JSON.parse(r.body));

	// No display name yet: the first save sends the username in its place, untouched fields and all.
	await save.click();
	await status(profile).filter({ hasText: 'Profile updated.' }).waitFor();
	assert.deepEqual(updates(), [{ displayUsername: 'ada_save' }]);

	await profile.getByLabel('Display name').fill('Countess');
	await save.click();
	await status(profile).filter({ hasText: 'Profile updated.' }).waitFor();
	assert.deepEqual(updates()[1], { displayUsername: 'Countess' });

	// The same username in another case, the same display name: nothing goes out.
	await profile.getByLabel('Username').fill('ADA_SAVE');
	await save.click();
	await status(profile).filter({ hasText: 'Profile already up to date.' }).waitFor();
	assert.equal(updates().length, 2);

	await profile.getByLabel('Username').fill('Ada.Lovelace');
	await save.click();
	await status(profile).filter({ hasText: 'Profile updated.' }).waitFor();
	assert.deepEqual(updates()[2], { displayUsername: 'Countess', username: 'Ada.Lovelace' });
	const user = await sessionUser(page);
	assert.equal(user.username, 'ada.lovelace');
	assert.equal(user.displayUsername, 'Countess');

	// The browser refuses an invalid username before the page sends anything.
	for (const bad of ['ab', 'has blank', 'a-b']) {
		await profile.getByLabel('Username').fill(bad);
		await save.click();
		assert.equal(
			await profile.getByLabel('Username').evaluate((el) => el.validity.valid),
			false,
			bad
		);
	}
	assert.equal(updates().length, 3);

	// A username the server refuses shows the server's text.
	const other = await open();
	await signUp(other.page, { username: 'taken_name' });
	await other.context.close();
	await profile.getByLabel('Username').fill('taken_name');
	await save.click();
	await profile.getByRole('alert').filter({ hasText: /taken/i }).waitFor();
	assert.deepEqual(errors, []);
	await context.close();
});

/** A 1,200 × 800 PNG: a green 800 × 800 square in the middle, red bands left and right. */
const widePicture = (page) =>
	page.evaluate(async () => {
		const canvas = document.createElement('canvas');
		canvas.width = 1200;
		canvas.height = 800;
		const g = canvas.getContext('2d');
		g.fillStyle = '#ff0000';
		g.fillRect(0, 0, 1200, 800);
		g.fillStyle = '#00ff00';
		g.fillRect(200, 0, 800, 800);
		const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
		return Array.from(new Uint8Array(await blob.arrayBuffer()));
	});

test('a picture is cut to its centred square, uploaded as a 288 × 288 JPEG, shown, and removed', async () => {
	const { context, page, errors, sent } = await open();
	const user = await signUp(page, { username: 'picture_user' });
	await openSettings(page);
	const profile = card(page, 'Profile');
	const area = profile.getByRole('group', { name: 'Profile picture' });
	assert.equal(await area.locator('.avatar').innerText(), 'P');

	// Not an image: refused on the page, nothing sent.
	await area.locator('input[type=file]').setInputFiles({
		name: 'notes.txt',
		mimeType: 'text/plain',
		buffer: Buffer.from('hello')
	});
	await status(profile).filter({ hasText: 'Choose an image file.' }).waitFor();
	assert.ok(!sent.some((r) => r.path.includes('/api/profile-picture')));

	const uploads = [];
	page.on('request', (r) => {
		if (r.method() === 'POST' && r.url().endsWith('/api/profile-picture')) uploads.push(r);
	});
	await area.locator('input[type=file]').setInputFiles({
		name: 'wide.png',
		mimeType: 'image/png',
		buffer: Buffer.from(await widePicture(page))
	});
	await status(profile).filter({ hasText: 'Profile picture updated.' }).waitFor();
	const [upload] = uploads;
	assert.equal(upload.headers()['content-type'], 'image/jpeg');
	const body = upload.postDataBuffer();
	assert.deepEqual([...body.subarray(0, 3)], [0xff, 0xd8, 0xff]);

	const img = area.getByRole('img', { name: 'Profile' });
	const src = await img.getAttribute('src');
	assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/api\/profile-picture\//);
	assert.equal((await sessionUser(page)).image, src);
	// What the relay serves: 288 × 288, all of it from the green middle.
	const served = await page.evaluate(async (url) => {
		const image = new Image();
		image.crossOrigin = 'anonymous';
		image.src = url;
		await image.decode();
		const canvas = document.createElement('canvas');
		canvas.width = image.naturalWidth;
		canvas.height = image.naturalHeight;
		const g = canvas.getContext('2d');
		g.drawImage(image, 0, 0);
		const corners = [
			[2, 2],
			[285, 2],
			[2, 285],
			[285, 285]
		].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
		return { width: image.naturalWidth, height: image.naturalHeight, corners };
	}, src);
	assert.equal(served.width, 288);
	assert.equal(served.height, 288);
	for (const [r, g, b] of served.corners) assert.ok(r < 40 && g > 215 && b < 40, `${r},${g},${b}`);
	assert.ok(
		await profile.getByRole('button', { name: 'Change' }).isVisible(),
		'no Change button with a picture'
	);

	// Shown again on the next visit, from the account.
	await openSettings(page);
	assert.equal(await area.getByRole('img', { name: 'Profile' }).getAttribute('src'), src);

	await profile.getByRole('button', { name: 'Remove' }).click();
	await status(profile).filter({ hasText: 'Profile picture removed.' }).waitFor();
	assert.equal(await area.getByRole('img').count(), 0);
	assert.equal(await area.locator('.avatar').innerText(), 'P');
	assert.equal((await sessionUser(page)).image, null);
	await profile.getByRole('button', { name: 'Upload profile picture' }).waitFor();
	assert.equal(user.email.length > 0, true);
	assert.deepEqual(errors, []);
	await context.close();
});

test('changing the e-mail mails the new address; changing the password checks the pair and the current one', async () => {
	const { context, page, errors, sent } = await open();
	const user = await signUp(page, { username: 'mail_user' });
	await openSettings(page);

	const email = card(page, 'Email');
	await email.getByText(user.email, { exact: true }).waitFor();
	const target = newEmail();
	await email.getByLabel('New email').fill(`  ${target} `);
	await email.getByRole('button', { name: 'Change email' }).click();
	await status(email)
		.filter({ hasText: 'Check your inbox to finish changing your email.' })
		.waitFor();
	assert.equal(await email.getByLabel('New email').inputValue(), '');
	assert.deepEqual(JSON.parse(sent.find((r) => r.path === '/change-email').body), {
		newEmail: target,
		callbackURL: '/settings'
	});
	await waitFor('the mail to the new address', () =>
		accounts.outbox().some((m) => m.to === target)
	);
	// The shown address stays until the change is confirmed.
	await email.getByText(user.email, { exact: true }).waitFor();

	const password = card(page, 'Password');
	const changes = () => sent.filter((r) => r.path === '/change-password');
	await password.getByLabel('Current password').fill(PASSWORD);
	await password.getByLabel('New password', { exact: true }).fill('a new long password');
	await password.getByLabel('Confirm new password').fill('a new long passwort');
	await password.getByRole('button', { name: 'Change password' }).click();
	await status(password).filter({ hasText: 'New passwords do not match.' }).waitFor();
	assert.equal(changes().length, 0);

	await password.getByLabel('Current password').fill('not my password');
	await password.getByLabel('Confirm new password').fill('a new long password');
	await password.getByRole('button', { name: 'Change password' }).click();
	await status(password).filter({ hasText: 'Invalid password' }).waitFor();

	await password.getByLabel('Current password').fill(PASSWORD);
	await password.getByRole('button', { name: 'Change password' }).click();
	await status(password).filter({ hasText: 'Password changed.' }).waitFor();
	for (const label of ['Current password', 'Confirm new password'])
		assert.equal(await password.getByLabel(label).inputValue(), '');
	assert.deepEqual(JSON.parse(changes().at(-1).body), {
		currentPassword: PASSWORD,
		newPassword: 'a new long password',
		revokeOtherSessions: false
	});
	const signIn = await fetch(`${accounts.url}/api/auth/sign-in/email`, {
		method: 'POST',
		headers: { origin: site.url, 'content-type': 'application/json' },
		body: JSON.stringify({ email: user.email, password: 'a new long password' })
	});
	assert.equal(signIn.status, 200);
	assert.deepEqual(errors, []);
	await context.close();
});

test('the verification wait: a minute after sending, across a reload, never longer; none once verified', async () => {
	const { context, page, errors } = await open();
	const T0 = Date.parse('2027-01-05T10:00:00Z');
	await page.clock.setFixedTime(T0);
	const user = await signUp(page, { username: 'verify_user' });
	await openSettings(page);
	const email = card(page, 'Email');
	const send = email.getByRole('button', { name: 'Send verification email' });
	await send.click();
	await status(email).filter({ hasText: 'Verification email sent.' }).first().waitFor();
	assert.equal(await send.isDisabled(), true);
	await email.getByText(/^Send again in (60|59)s$/).waitFor();
	const mail = await waitFor('the verification mail', () =>
		accounts.outbox().find((m) => m.to === user.email && /Verify/.test(m.subject))
	);
	const key = `tavelo:email-verification-sent-at:${user.id}`;
	assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), String(T0));

	// 20 s later the page is opened again: 40 s left, still disabled.
	await page.clock.setFixedTime(T0 + 20_000);
	await openSettings(page);
	await email.getByText('Send again in 40s', { exact: true }).waitFor();
	assert.equal(await send.isDisabled(), true);

	// 60 s after the send the button is free again.
	await page.clock.setFixedTime(T0 + 60_000);
	await openSettings(page);
	assert.equal(await send.isDisabled(), false);
	assert.equal(await email.getByText(/Send again in/).count(), 0);

	// A stored time far in the future waits one minute at most.
	await page.evaluate(
		(k) => localStorage.setItem(k, String(Date.now() + 10 * 365 * 86_400_000)),
		key
	);
	await openSettings(page);
	await email.getByText('Send again in 60s', { exact: true }).waitFor();

	// Verified by the mailed link: the check mark, no button, no wait.
	const verified = await fetch(mail.link, { redirect: 'manual' });
	assert.ok(verified.status < 400, `verification answered ${verified.status}`);
	await openSettings(page);
	await email.getByRole('img', { name: 'Verified email' }).waitFor();
	assert.equal(await send.count(), 0);
	assert.equal(await email.getByText(/Send again in/).count(), 0);
	assert.deepEqual(errors, []);
	await context.close();
});

test('signing out leaves for the sign-in page; offline after a real account shows the offline line', async () => {
	const { context, page, errors } = await open();
	await signUp(page, { username: 'leaving_user' });
	await openSettings(page);
	assert.equal(
		await page.evaluate(() => localStorage.getItem('tavelo:known-real-account')),
		'true'
	);

	// The account server cannot be reached: the offline line instead of the cards.
	await context.route(`${accounts.url}/**`, (route) => route.abort());
	await openSettings(page);
	await page.getByText(OFFLINE, { exact: true }).waitFor();
	assert.equal(await card(page, 'Profile').count(), 0);
	await context.unroute(`${accounts.url}/**`);

	await openSettings(page);
	await page.getByRole('button', { name: 'Sign out' }).click();
	await page.waitForURL(site.url + '/sign-in');
	assert.equal(await sessionUser(page), null);
	assert.equal(await page.evaluate(() => localStorage.getItem('tavelo:known-real-account')), null);

	// Offline on an installation that no longer knows a real account: the signed-out line.
	await context.route(`${accounts.url}/**`, (route) => route.abort());
	await openSettings(page);
	await page.getByText(SIGNED_OUT).waitFor();
	assert.equal(
		await page.getByRole('link', { name: 'Sign in', exact: true }).last().getAttribute('href'),
		'/sign-in'
	);
	assert.deepEqual(errors, []);
	await context.close();
});

test('an anonymous account counts as signed out and forgets the real account', async () => {
	const { context, page, errors } = await open();
	await page.evaluate(() => localStorage.setItem('tavelo:known-real-account', 'true'));
	await page.evaluate(
		(api) =>
			fetch(api + '/api/auth/sign-in/anonymous', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: '{}'
			}),
		accounts.url
	);
	assert.equal((await sessionUser(page)).isAnonymous, true);
	await openSettings(page);
	await page.getByText(SIGNED_OUT).waitFor();
	assert.equal(await page.evaluate(() => localStorage.getItem('tavelo:known-real-account')), null);
	assert.deepEqual(errors, []);
	await context.close();
});
