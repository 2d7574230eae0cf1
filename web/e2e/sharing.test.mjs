// Sharing in the browser build against the development account server and relay, with one
// browser profile per account: the share dialog, editors and viewers, leaving a shared note, and
// invitations answered by link and from the Activity page.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import * as decoding from 'lib0/decoding';
import * as encoding from 'lib0/encoding';
import WebSocket from 'ws';

import { deploymentContext, root, startDeployment } from './harness.mjs';
import { RelayPeer } from './relay-peer.mjs';

const artifacts = join(root, 'artifacts/sharing');
mkdirSync(artifacts, { recursive: true });

let deployment;
let site;
let relay;
let accounts;

before(async () => {
	deployment = await startDeployment();
	({ site, relay, accounts } = deployment);
});

after(() => deployment?.stop());

let people = 0;

/** A browser profile of its own; signed up when `name` is given, with `email` if given. */
async function person(name, email) {
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	await page.goto(site.url + '/notes');
	return { context, page, errors, ...(await signUp(page, name, email)) };
}

/** Signs the page's profile up as a new account. */
async function signUp(page, name, email) {
	const n = people++;
	const username = `${name.toLowerCase()}${n}`;
	const address = email ?? `${username}@example.test`;
	const account = await page.evaluate(
		async ({ api, name, username, email }) => {
			const response = await fetch(api + '/api/auth/sign-up/email', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify({ email, password: 'correct horse 2', name, username })
			});
			const { user } = await response.json();
			return { id: user.id, token: response.headers.get('set-auth-token') };
		},
		{ api: accounts.url, name, username, email: address }
	);
	// Each person owns their address: invitations and shares by address need it verified.
	await accounts.verifyEmail(address);
	return { username, email: address, ...account };
}

const editor = (page) => page.locator('.cm-content');
const waitForText = (page, expected) =>
	page.waitForFunction(
		(text) =>
			document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() === text,
		expected
	);

async function newNote(page, text) {
	await page.goto(site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	await editor(page).waitFor();
	await page.keyboard.type(text);
	return decodeURIComponent(page.url().split('/').pop());
}

/** What the relay holds of a note, read by its owner's own socket. */
async function relayText(owner, id) {
	const peer = await RelayPeer.join(relay.url, id, owner.token);
	const text = peer.text.toString();
	peer.close();
	return text;
}

async function untilRelayHas(owner, id, text) {
	while ((await relayText(owner, id)) !== text) await new Promise((r) => setTimeout(r, 100));
}

/** The relay's answer to a socket of this user on the note: "ok" or "denied". */
async function relayAnswer(id, token) {
	const ws = new WebSocket(relay.url);
	await new Promise((resolve, reject) => {
		ws.once('open', resolve);
		ws.once('error', reject);
	});
	const e = encoding.createEncoder();
	encoding.writeVarString(e, id);
	encoding.writeVarUint(e, 2);
	encoding.writeVarUint(e, 0);
	encoding.writeVarString(e, token);
	encoding.writeVarString(e, '4.6.0');
	ws.send(encoding.toUint8Array(e));
	const answer = await new Promise((resolve) =>
		ws.on('message', (data) => {
			const d = decoding.createDecoder(new Uint8Array(data));
			if (data.length === 1 || decoding.readVarString(d) !== id || decoding.readVarUint(d) !== 2)
				return;
			resolve(['token', 'denied', 'ok'][decoding.readVarUint(d)]);
		})
	);
	ws.terminate();
	return answer;
}

const dialog = (page) => page.getByRole('dialog', { name: 'Share note' });

async function openShare(page) {
	await page.getByRole('button', { name: 'Share', exact: true }).click();
	await dialog(page).getByRole('list', { name: 'People with access' }).waitFor();
	return dialog(page);
}

async function add(box, identifier, role) {
	await box.getByRole('textbox', { name: 'Username or email to invite' }).fill(identifier);
	await box.getByRole('combobox', { name: 'Role' }).selectOption(role);
	await box.getByRole('button', { name: 'Add' }).click();
}

const sharedGroup = (page) =>
	page.locator('#app-sidebar').getByRole('tree', { name: 'Shared with me' });

/** The mailed link of the newest invitation to an address, as a path of this site. */
function invitePath(email) {
	const mail = accounts
		.outbox()
		.filter((m) => m.to === email && m.subject.includes('invited you'))
		.at(-1);
	assert.ok(mail, `a mail to ${email}`);
	return new URL(mail.link).pathname;
}

test('a note shared with an editor and a viewer; the viewer cannot write; the editor leaves', async () => {
	const ada = await person('Ada');
	const bob = await person('Bob');
	const cy = await person('Cy');
	const id = await newNote(ada.page, '# Garden plan\n\nTomatoes');
	await untilRelayHas(ada, id, '# Garden plan\n\nTomatoes');

	const box = await openShare(ada.page);
	const rows = box.getByRole('listitem');
	await rows.first().getByText('Owner').waitFor();
	assert.equal(await rows.first().getByRole('button', { name: 'Remove' }).count(), 0);
	await add(box, bob.username, 'editor');
	await box.getByText(`${bob.username} is now an editor.`).waitFor();
	assert.equal(
		await box.getByRole('textbox', { name: 'Username or email to invite' }).inputValue(),
		''
	);
	await add(box, cy.email, 'viewer');
	await box.getByText(`${cy.username} is now a viewer.`).waitFor();
	await rows.nth(2).getByText('Viewer').waitFor();
	assert.deepEqual(
		(await rows.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
		[`${ada.username} Owner`, `${bob.username} Editor Remove`, `${cy.username} Viewer Remove`]
	);
	await ada.page.screenshot({ path: join(artifacts, 'share-dialog-browser.png') });
	// The backdrop closes the dialog.
	await ada.page.mouse.click(10, 790);
	await dialog(ada.page).waitFor({ state: 'detached' });

	// Both find the note under "Shared with me" without accepting anything.
	for (const who of [bob, cy]) {
		await who.page.goto(site.url + '/notes');
		await sharedGroup(who.page).getByText('Garden plan').click();
		await who.page.waitForURL(`**/notes/${encodeURIComponent(id)}`);
		await waitForText(who.page, '# Garden plan\n\nTomatoes');
	}

	// The editor writes and the owner sees it.
	await editor(bob.page).click();
	await bob.page.keyboard.press('Control+End');
	await bob.page.keyboard.type(' and beans');
	await waitForText(ada.page, '# Garden plan\n\nTomatoes and beans');

	// The viewer's editor takes no typing, and the relay drops what a viewer's socket sends.
	await cy.page.waitForFunction(
		() => document.querySelector('.cm-content')?.getAttribute('contenteditable') === 'false'
	);
	await waitForText(cy.page, '# Garden plan\n\nTomatoes and beans');
	await editor(cy.page).click();
	await cy.page.keyboard.type('tampered');
	const forged = await RelayPeer.join(relay.url, id, cy.token);
	forged.text.insert(0, 'forged ');
	await forged.flushed();
	forged.close();
	await editor(ada.page).click();
	await ada.page.keyboard.press('Control+End');
	await ada.page.keyboard.type('!');
	await waitForText(cy.page, '# Garden plan\n\nTomatoes and beans!');
	assert.equal(await relayText(ada, id), '# Garden plan\n\nTomatoes and beans!');

	// Bob leaves from the tree: the note goes from his index and from the owner's list.
	await bob.page.goto(site.url + '/notes');
	const row = bob.page
		.locator('.note-tree.page')
		.getByRole('tree', { name: 'Shared with me' })
		.locator('.row', { hasText: 'Garden plan' });
	await row.getByRole('button', { name: 'Note actions' }).click();
	await bob.page.getByRole('menuitem', { name: 'Leave note' }).click();
	await row.waitFor({ state: 'detached' });
	await ada.page.reload();
	const again = await openShare(ada.page);
	await again.getByText(cy.username).waitFor();
	assert.equal(await again.getByText(bob.username).count(), 0);
	assert.equal(await relayAnswer(id, bob.token), 'denied');

	for (const who of [ada, bob, cy]) {
		assert.deepEqual(who.errors, []);
		await who.context.close();
	}
});

test('invitations: by the mailed link, accepted and declined from Activity, for the wrong account', async () => {
	const ada = await person('Ada');
	const id = await newNote(ada.page, '# Trip to Porto\n\nday one');
	await untilRelayHas(ada, id, '# Trip to Porto\n\nday one');

	const stamp = Date.now();
	const [dora, erin, finn, gus] = ['dora', 'erin', 'finn', 'gus'].map(
		(n) => `${n}-${stamp}@example.test`
	);
	const box = await openShare(ada.page);
	for (const [email, role] of [
		[dora, 'editor'],
		[erin, 'editor'],
		[finn, 'viewer'],
		[gus, 'viewer']
	]) {
		await add(box, email, role);
		// An invitee with nothing but an address is named by it.
		await box
			.getByText(`Invitation sent to ${email}. They'll see it in Activity and by email.`)
			.waitFor();
	}
	const pending = box.locator('li.pending');
	await pending.nth(3).waitFor();
	assert.equal(await pending.count(), 4);
	// Rows of invitees known only by their address show the address.
	assert.deepEqual(
		(await pending.locator('.who').allInnerTexts()).map((t) => t.trim()),
		[dora, erin, finn, gus]
	);
	await pending.first().getByText('Invited as Editor').waitFor();
	await pending.first().getByRole('button', { name: 'Resend' }).click();
	await box.getByText('Invitation email sent again.').waitFor();
	assert.equal(accounts.outbox().filter((m) => m.to === dora).length, 2);

	// By link, signed out: through sign-in and back to the invitation, which opens the note.
	const d = await person('Dora', dora);
	await d.page.evaluate(async (api) => {
		await fetch(api + '/api/auth/sign-out', {
			method: 'POST',
			credentials: 'include',
			headers: { 'content-type': 'application/json' },
			body: '{}'
		});
	}, accounts.url);
	const link = invitePath(dora);
	await d.page.goto(site.url + link);
	await d.page.waitForURL(/\/sign-in\?next=/);
	assert.equal(new URL(d.page.url()).searchParams.get('next'), link);
	await d.page.getByLabel('Email').fill(dora);
	await d.page.getByLabel('Password').fill('correct horse 2');
	await d.page.getByRole('button', { name: 'Sign in' }).click();
	await d.page.waitForURL(`**/notes/${encodeURIComponent(id)}`);
	await waitForText(d.page, '# Trip to Porto\n\nday one');
	await sharedGroup(d.page).getByText('Trip to Porto').waitFor();

	// From Activity: Erin accepts, Finn declines.
	const e = await person('Erin', erin);
	await e.page.goto(site.url + '/activity');
	const invitations = e.page.getByRole('region', { name: 'Invitations' });
	const card = invitations.getByRole('article').filter({ hasText: 'Trip to Porto' });
	await card.waitFor();
	assert.match(
		(await card.locator('p').innerText()).replace(/\s+/g, ' '),
		new RegExp(`^${ada.username} invited you to edit this note · (just now|\\d+m ago)$`)
	);
	assert.equal(await card.locator('strong').innerText(), ada.username);
	await card.getByRole('button', { name: 'Accept' }).click();
	await card.waitFor({ state: 'detached' });
	await sharedGroup(e.page).getByText('Trip to Porto').waitFor();
	const feed = e.page.getByRole('region', { name: 'Activity feed' });
	await feed.getByText(/You\s+joined\s+Trip to Porto/).waitFor();

	const f = await person('Finn', finn);
	await f.page.goto(site.url + '/activity');
	const finnCard = f.page.getByRole('article').filter({ hasText: 'Trip to Porto' });
	await finnCard.getByText('invited you to read this note', { exact: false }).waitFor();
	await finnCard.getByRole('button', { name: 'Decline' }).click();
	await finnCard.waitFor({ state: 'detached' });
	assert.equal(await sharedGroup(f.page).count(), 0);
	assert.equal(await relayAnswer(id, f.token), 'denied');

	// Gus's link opened in Erin's account: the relay refuses, the page offers to switch.
	await e.page.goto(site.url + invitePath(gus));
	await e.page.getByRole('heading', { name: 'Invitation' }).waitFor();
	await e.page.getByText('This invitation was sent to a different account').waitFor();
	await e.page
		.getByText('You are signed in with a different account than the one that was invited.')
		.waitFor();
	await e.page.getByRole('button', { name: 'Sign in with another account' }).click();
	await e.page.waitForURL(/\/sign-in\?next=/);
	const session = await e.page.evaluate(
		async (api) => (await fetch(api + '/api/auth/get-session', { credentials: 'include' })).json(),
		accounts.url
	);
	assert.equal(session, null, 'signed out before signing in again');

	// The owner's feed tells what became of the invitations.
	await ada.page.goto(site.url + '/activity');
	const adaFeed = ada.page.getByRole('region', { name: 'Activity feed' });
	await adaFeed.getByText(`declined your invitation to`).waitFor();
	const lines = (await adaFeed.locator('.row .what').allInnerTexts()).map((t) =>
		t.replace(/\s+/g, ' ').trim()
	);
	assert.deepEqual(
		lines.slice(0, 2).sort(),
		[
			'erin accepted your invitation to Trip to Porto'.replace('erin', e.username),
			`${finn} declined your invitation to Trip to Porto`
		].sort()
	);
	// Once an invitation is accepted, the relay names its invitee by the account.
	for (const invitee of [d.username, e.username, finn, gus]) {
		assert.ok(lines.includes(`You invited ${invitee} to Trip to Porto`), lines.join('\n'));
	}
	assert.ok(lines.includes('You created Trip to Porto'));
	// Only the log's own rows can be removed.
	const created = adaFeed.locator('.row', { hasText: 'You created' });
	await created.hover();
	await created.getByRole('button', { name: 'Remove activity' }).click();
	await created.waitFor({ state: 'detached' });
	assert.equal(
		await adaFeed.locator('.row', { hasText: 'declined' }).getByRole('button').count(),
		0
	);
	await ada.page.screenshot({ path: join(artifacts, 'activity-browser.png') });

	for (const who of [ada, d, e, f]) {
		assert.deepEqual(who.errors, []);
		await who.context.close();
	}
});

test('a relay that refuses the answer keeps the invitation and says why', async () => {
	const ada = await person('Ada');
	const id = await newNote(ada.page, 'Shared soon');
	await untilRelayHas(ada, id, 'Shared soon');
	const email = `hal-${Date.now()}@example.test`;
	const box = await openShare(ada.page);
	await add(box, email, 'viewer');
	await box.locator('li.pending').waitFor();

	const hal = await person('Hal', email);
	await hal.page.goto(site.url + '/activity');
	const card = hal.page.getByRole('article').filter({ hasText: 'Shared soon' });
	await card.waitFor();
	// Withdrawn meanwhile: the answer fails with the relay's text and the card stays.
	await box.locator('li.pending').getByRole('button', { name: 'Withdraw' }).click();
	await box.locator('li.pending').waitFor({ state: 'detached' });
	await card.getByRole('button', { name: 'Accept' }).click();
	await hal.page.getByRole('alert').getByText('Invitation not found').waitFor();
	assert.equal(await card.count(), 1);
	assert.equal(await card.getByRole('button', { name: 'Accept' }).isEnabled(), true);

	for (const who of [ada, hal]) await who.context.close();
});

test('an invitation to a note whose id is not a note id is refused, and nothing of it is kept', async () => {
	const oz = await person('Oz');
	const crafted = '../../activity?tab=x#y';
	const peer = await RelayPeer.join(relay.url, crafted, oz.token);
	peer.text.insert(0, 'Crafted id');
	await peer.flushed();
	peer.close();
	const email = `ivo-${Date.now()}@example.test`;
	const api = new URL(relay.url.replace(/^ws/, 'http')).origin;
	const res = await fetch(`${api}/api/documents/${encodeURIComponent(crafted)}/collaborators`, {
		method: 'POST',
		headers: { authorization: `Bearer ${oz.token}`, 'content-type': 'application/json' },
		body: JSON.stringify({ identifier: email, role: 'editor' })
	});
	assert.equal(res.status, 200);

	const ivo = await person('Ivo', email);
	await ivo.page.goto(site.url + invitePath(email));
	await ivo.page
		.getByRole('alert')
		.getByText('This shared note has an id of a form this app does not open.')
		.waitFor();
	await ivo.page.goto(site.url + '/notes');
	await ivo.page.locator('.note-tree.page').waitFor();
	assert.equal(await ivo.page.getByText('Crafted id').count(), 0);
	for (const who of [oz, ivo]) {
		assert.deepEqual(who.errors, []);
		await who.context.close();
	}
});

test('a note the relay refuses to the user shows as not synced in the tree and the note page', async () => {
	// Written on a device that could not reach the account server, so it never reached the relay.
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	const unreachable = `${accounts.url}/**`;
	await context.route(unreachable, (route) => route.abort());
	const id = await newNote(page, '# Offline plan\n\nwritten before signing in');
	await context.unroute(unreachable);

	// Meanwhile another account holds a note of that name on the relay.
	const ada = await person('Ada');
	const peer = await RelayPeer.join(relay.url, id, ada.token);
	peer.text.insert(0, 'Ada owns this');
	await peer.flushed();
	peer.close();

	// Signing up pushes the device's notes: the relay refuses that one.
	const bob = await signUp(page, 'Bob');
	assert.equal(await relayAnswer(id, bob.token), 'denied');
	await page.goto(site.url + '/notes');
	const row = page.locator('#app-sidebar .row', { hasText: 'Offline plan' });
	await row.getByText('Not synced').waitFor();
	await row.getByRole('link').click();
	await page.waitForURL(`**/notes/${encodeURIComponent(id)}`);
	await waitForText(page, '# Offline plan\n\nwritten before signing in');
	const mark = page.getByRole('status').getByText('Not synced');
	await mark.waitFor();
	await page.screenshot({ path: join(artifacts, 'not-synced-browser.png') });

	// What the user types stays on the device, marked, and Ada's note is not touched.
	await editor(page).click();
	await page.keyboard.press('Control+End');
	await page.keyboard.type(' and more');
	await waitForText(page, '# Offline plan\n\nwritten before signing in and more');
	assert.equal(await relayText(ada, id), 'Ada owns this');
	await mark.waitFor();
	assert.deepEqual(errors, []);
	assert.deepEqual(ada.errors, []);
	await context.close();
	await ada.context.close();
});

test('the sign-in card shows only to those signed out, and stays closed once closed', async () => {
	const context = await deploymentContext(deployment);
	const page = await context.newPage();
	await page.goto(site.url + '/activity');
	const card = page.getByRole('region', { name: 'Sign in' });
	await card
		.getByText(
			'Sync across your devices and collaborate with others. Your notes work offline either way.'
		)
		.waitFor();
	assert.equal(await page.title(), 'Activity – Tavelo');
	await page.getByRole('region', { name: 'Activity feed' }).getByText('No activity yet.').waitFor();
	await card.getByRole('button', { name: 'Close sign in' }).click();
	await card.waitFor({ state: 'detached' });
	await page.reload();
	await page.getByRole('region', { name: 'Activity feed' }).waitFor();
	assert.equal(await card.count(), 0);
	await context.close();

	// Signed in anonymously: no card, and invitations are asked for.
	const anon = await deploymentContext(deployment);
	const other = await anon.newPage();
	await other.goto(site.url + '/notes');
	await other.evaluate(
		(api) =>
			fetch(api + '/api/auth/sign-in/anonymous', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: '{}'
			}),
		accounts.url
	);
	// The page asks for invitations only once it has settled who is signed in.
	const asked = other.waitForRequest((r) => new URL(r.url()).pathname === '/api/invites');
	await other.goto(site.url + '/activity');
	await asked;
	assert.equal(await other.getByRole('region', { name: 'Sign in' }).count(), 0);
	await anon.close();
});

for (const headingFirst of [true, false]) {
	test(`a viewer’s tab title and tree row follow the note’s heading (${headingFirst ? 'written before' : 'written after'} sharing)`, async () => {
		const ada = await person('Ada');
		const vic = await person('Vic');
		const first = headingFirst ? '# Harbour walk\n\nStart at the pier' : '';
		const id = await newNote(ada.page, first);
		if (first) await untilRelayHas(ada, id, first);
		const box = await openShare(ada.page);
		await add(box, vic.username, 'viewer');
		await box.getByText(`${vic.username} is now a viewer.`).waitFor();
		await ada.page.keyboard.press('Escape');
		await dialog(ada.page).waitFor({ state: 'detached' });
		if (!first) {
			await editor(ada.page).click();
			await ada.page.keyboard.type('# Harbour walk\n\nStart at the pier');
			await untilRelayHas(ada, id, '# Harbour walk\n\nStart at the pier');
		}

		await vic.page.goto(site.url + '/notes');
		await sharedGroup(vic.page).locator('.row').first().click();
		await vic.page.waitForURL(`**/notes/${encodeURIComponent(id)}`);
		await waitForText(vic.page, '# Harbour walk\n\nStart at the pier');
		await vic.page.waitForFunction(() => document.title === 'Harbour walk – Tavelo');
		await sharedGroup(vic.page).getByText('Harbour walk').waitFor();

		// The owner changes the heading: the viewer's title and tree follow, also after a reload.
		await editor(ada.page).click();
		await ada.page.keyboard.press('Control+Home');
		await ada.page.keyboard.press('End');
		await ada.page.keyboard.type(' and lighthouse');
		const text = '# Harbour walk and lighthouse\n\nStart at the pier';
		await waitForText(vic.page, text);
		await vic.page.waitForFunction(() => document.title === 'Harbour walk and lighthouse – Tavelo');
		await sharedGroup(vic.page).getByText('Harbour walk and lighthouse').waitFor();
		await vic.page.reload();
		await waitForText(vic.page, text);
		await vic.page.waitForFunction(() => document.title === 'Harbour walk and lighthouse – Tavelo');
		await sharedGroup(vic.page).getByText('Harbour walk and lighthouse').waitFor();

		for (const who of [ada, vic]) {
			assert.deepEqual(who.errors, []);
			await who.context.close();
		}
	});
}
