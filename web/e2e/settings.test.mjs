// The settings page in the browser build against the development account server and relay:
// the page's parts, the profile's save rules, and the picture's upload and removal.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
	accounts,
	card,
	open,
	openSettings,
	sessionUser,
	shots,
	signUp,
	status,
	useDeployment
} from './settings-session.mjs';

useDeployment();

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
