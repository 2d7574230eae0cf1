// The welcome note in the browser build against the development servers: a device holding the
// seeded note shows it without the download call, and signing in moves it to the account's own
// note, text and all, once per account however many devices bring their copy.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as Y from 'yjs';

import { deploymentContext, startDeployment } from './harness.mjs';
import { RelayPeer } from './relay-peer.mjs';

const FIXED_ID = 'a1f0c3d2-5b47-4e18-9c6a-7d2e8f0b1a34';
const PASSWORD = 'correct horse battery';
const DOWNLOAD = '[Download for Mac](/download){data-cta=secondary}';
// A small stand-in for the shipped text, written the way seeding writes it: one insertion by
// one fixed client, so every device holds the very same update.
const TEXT = `Tavelo\n# Write markdown together\n\n${DOWNLOAD}\n\nWelcome aboard.\n`;
const TITLE = 'Write markdown together';

let deployment;
let site;
let relay;
let accounts;

before(async () => {
	deployment = await startDeployment();
	({ site, relay, accounts } = deployment);
});

after(() => deployment?.stop());

function seededUpdates() {
	const note = new Y.Doc();
	note.clientID = 12345;
	note.getText('content').insert(0, TEXT);
	const index = new Y.Doc();
	const at = '2027-01-01T09:00:00.000Z';
	index.getMap('notes').set(FIXED_ID, { id: FIXED_ID, title: TITLE, createdAt: at, updatedAt: at });
	return {
		note: Array.from(Y.encodeStateAsUpdate(note)),
		index: Array.from(Y.encodeStateAsUpdate(index))
	};
}

/** The account's own welcome note id: a name-based UUID from the digest of the user id. */
function ownWelcomeId(userId) {
	const b = createHash('sha256').update(`tavelo:welcome-note:${userId}`).digest().subarray(0, 16);
	b[6] = (b[6] & 0x0f) | 0x50;
	b[8] = (b[8] & 0x3f) | 0x80;
	const h = b.toString('hex');
	return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** A device that has seeded the welcome note: its browser databases and settings as seeding leaves them. */
async function seededDevice() {
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	const pushes = [];
	page.on('console', (m) => {
		if (m.text().includes('local note push completed')) pushes.push(m.text());
	});
	await page.goto(site.url + '/favicon.png'); // the site's origin, before the client runs
	await page.evaluate(
		async ({ id, updates }) => {
			const put = (name, update) =>
				new Promise((resolve, reject) => {
					const request = indexedDB.open(name);
					request.onupgradeneeded = () => {
						request.result.createObjectStore('updates', { autoIncrement: true });
						request.result.createObjectStore('custom');
					};
					request.onsuccess = () => {
						const db = request.result;
						const tx = db.transaction('updates', 'readwrite');
						tx.objectStore('updates').add(new Uint8Array(update));
						tx.oncomplete = () => (db.close(), resolve());
						tx.onerror = () => reject(tx.error);
					};
					request.onerror = () => reject(request.error);
				});
			await put('tavelo:index', updates.index);
			await put(`tavelo:note:${id}`, updates.note);
			localStorage.setItem('tavelo:seeded', 'true');
			localStorage.setItem(`tavelo-note-mode:${id}`, 'preview');
		},
		{ id: FIXED_ID, updates: seededUpdates() }
	);
	return { context, page, errors, pushes };
}

async function signInThroughPage(page, email) {
	await page.goto(site.url + '/sign-in');
	await page.getByLabel('Email').fill(email);
	await page.getByLabel('Password').fill(PASSWORD);
	await page.getByRole('button', { name: 'Sign in' }).click();
	await page.waitForURL(site.url + '/activity');
}

/**
 * Whether the note has records on the device: in its shared database (named as the app names
 * it, by an FNV-1a hash of the id), or in a database of its own as an earlier version kept it.
 */
const stored = (page, id) =>
	page.evaluate(async (id) => {
		let hash = 0x811c9dc5;
		for (let i = 0; i < id.length; i++) hash = Math.imul(hash ^ id.charCodeAt(i), 0x01000193);
		const shared = `tavelo:notes:${((hash >>> 0) & 15).toString(16)}`;
		const names = (await indexedDB.databases()).map((d) => d.name);
		if (names.includes(`tavelo:note:${id}`)) return true;
		if (!names.includes(shared)) return false;
		const db = await new Promise((resolve, reject) => {
			const request = indexedDB.open(shared);
			request.onsuccess = () => resolve(request.result);
			request.onerror = () => reject(request.error);
		});
		try {
			if (!db.objectStoreNames.contains('records')) return false;
			return await new Promise((resolve, reject) => {
				const count = db
					.transaction('records')
					.objectStore('records')
					.index('note')
					.count(IDBKeyRange.only(id));
				count.onsuccess = () => resolve(count.result > 0);
				count.onerror = () => reject(count.error);
			});
		} finally {
			db.close();
		}
	}, id);

async function waitFor(what, check, limitMs = 15_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		const value = await check();
		if (value) return value;
		await new Promise((r) => setTimeout(r, 100));
	}
	throw new Error(`timed out waiting for ${what}`);
}

/** A new account on the account server, with its token and its own welcome note id. */
async function account(prefix, name) {
	const email = `${prefix}-${Date.now()}@example.test`;
	const signUp = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
		method: 'POST',
		headers: { origin: site.url, 'content-type': 'application/json' },
		body: JSON.stringify({ email, password: PASSWORD, name })
	});
	assert.equal(signUp.status, 200);
	const token = signUp.headers.get('set-auth-token');
	const userId = (await signUp.json()).user.id;
	return { email, token, userId, ownId: ownWelcomeId(userId) };
}

/** What the relay holds under a document name, read by a fresh peer. */
async function onRelay(name, token, read) {
	const peer = await RelayPeer.join(relay.url, name, token);
	try {
		return read(peer.doc);
	} finally {
		peer.close();
	}
}

test('signing in on two devices moves the welcome note to the account once, with its text', async () => {
	const { email, token, userId, ownId } = await account('welcome', 'Wel');

	// Before any sign-in the note shows under its fixed id, in preview, without the download call.
	const first = await seededDevice();
	await first.page.goto(`${site.url}/notes/${FIXED_ID}`);
	await first.page.getByRole('heading', { name: TITLE }).waitFor();
	await first.page.waitForFunction((t) => document.title === `${t} – Tavelo`, TITLE);
	assert.equal(await first.page.getByRole('link', { name: 'Download for Mac' }).count(), 0);
	await first.page.getByText('Welcome aboard.').waitFor();

	await signInThroughPage(first.page, email);
	const text = (doc) => doc.getText('content').toString();
	await waitFor(
		'the account’s welcome note on the relay',
		async () => (await onRelay(ownId, token, text)) === TEXT
	);
	const notes = (doc) => [...doc.getMap('notes').keys()];
	await waitFor('the welcome note in the account’s index', async () => {
		const ids = await onRelay(`index:${userId}`, token, notes);
		return ids.includes(ownId) && !ids.includes(FIXED_ID);
	});
	await waitFor(
		'the fixed note’s records to go',
		async () => !(await stored(first.page, FIXED_ID))
	);

	// A second device with its own seeded copy signs in to the same account.
	const second = await seededDevice();
	await signInThroughPage(second.page, email);
	await waitFor('the second device’s move', async () => !(await stored(second.page, FIXED_ID)));
	// Opened from the tree in the same run, so the page knows the id as a welcome note's.
	await second.page.locator('#app-sidebar').getByText(TITLE).click();
	await second.page.waitForURL(`${site.url}/notes/${ownId}`);
	await second.page.getByRole('heading', { name: TITLE }).waitFor();
	await second.page.getByText('Welcome aboard.').waitFor();
	assert.equal(await second.page.getByRole('heading', { name: TITLE }).count(), 1);
	assert.equal(await second.page.getByRole('link', { name: 'Download for Mac' }).count(), 0);
	// The second device's push after the move has reached the relay: still one copy there.
	await waitFor('the second device’s push', () => second.pushes.length > 0);
	assert.equal(await onRelay(ownId, token, text), TEXT);
	assert.deepEqual(
		(await onRelay(`index:${userId}`, token, notes)).filter(
			(id) => id === ownId || id === FIXED_ID
		),
		[ownId]
	);
	assert.deepEqual([...first.errors, ...second.errors], []);
	await first.context.close();
	await second.context.close();
});

test('writing signed out on two devices and then signing in leaves one welcome note', async () => {
	const { email, token, userId, ownId } = await account('anon-welcome', 'Anon');
	const sessionUser = (page) =>
		page.evaluate(
			async (api) =>
				(await (await fetch(`${api}/api/auth/get-session`, { credentials: 'include' })).json())
					?.user ?? null,
			accounts.url
		);

	const devices = [];
	for (const name of ['first', 'second']) {
		const device = await seededDevice();
		// The first edit signs the device in to an anonymous account of its own.
		await device.page.goto(site.url + '/notes/new');
		await device.page.waitForURL(/\/notes\/(?!new)[^/]+$/);
		await device.page.locator('.cm-content').click();
		await device.page.keyboard.type(`# Written on the ${name} device`);
		const anonymous = await waitFor('an anonymous account', async () => {
			const user = await sessionUser(device.page);
			return user?.isAnonymous ? user : null;
		});
		// The next session check moves the welcome note to that account's own id.
		await device.page.goto(site.url + '/activity');
		const anonymousId = ownWelcomeId(anonymous.id);
		await waitFor('the welcome note under the anonymous account’s id', async () =>
			stored(device.page, anonymousId)
		);
		devices.push({ ...device, anonymousId });
	}

	for (const device of devices) {
		await signInThroughPage(device.page, email);
		await waitFor(
			'the anonymous account’s welcome note to move on',
			async () => !(await stored(device.page, device.anonymousId))
		);
	}
	const welcomeIds = [FIXED_ID, ownId, ...devices.map((d) => d.anonymousId)];
	const notes = (doc) => [...doc.getMap('notes').keys()];
	await waitFor('one welcome note in the account’s index', async () => {
		const ids = (await onRelay(`index:${userId}`, token, notes)).filter((id) =>
			welcomeIds.includes(id)
		);
		return ids.length === 1 && ids[0] === ownId;
	});
	for (const device of devices) {
		const sidebar = device.page.locator('#app-sidebar');
		await sidebar.getByText('Written on the first device').waitFor();
		await sidebar.getByText('Written on the second device').waitFor();
		assert.equal(await sidebar.getByText(TITLE).count(), 1);
		await sidebar.getByText(TITLE).click();
		await device.page.waitForURL(`${site.url}/notes/${ownId}`);
		await device.page.getByText('Welcome aboard.').waitFor();
		assert.equal(await device.page.getByRole('heading', { name: TITLE }).count(), 1);
	}
	assert.deepEqual(
		devices.flatMap((d) => d.errors),
		[]
	);
	for (const device of devices) await device.context.close();
});
