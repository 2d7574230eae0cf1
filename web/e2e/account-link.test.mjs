// Notes written before signing in, on the browser build against the development servers: the
// first edit signs the browser in anonymously, and when that anonymous account creates or signs
// in to a real account, the account's other device opens those notes with their text and may
// share them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { deploymentContext, startDeployment } from './harness.mjs';
import { RelayPeer } from './relay-peer.mjs';

const PASSWORD = 'correct horse 2';

let deployment;
let site;
let relay;
let accounts;

before(async () => {
	deployment = await startDeployment();
	({ site, relay, accounts } = deployment);
});

after(() => deployment?.stop());

const api = () => new URL(relay.url.replace(/^ws/, 'http')).origin;

/** An account call from the page, so that its session cookie goes along as a browser's does. */
function accountCall(page, path, body) {
	return page.evaluate(
		async ({ url, body }) => {
			const response = await fetch(url, {
				method: body === undefined ? 'GET' : 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: body === undefined ? undefined : JSON.stringify(body)
			});
			return { status: response.status, body: await response.json().catch(() => null) };
		},
		{ url: `${accounts.url}/api/auth/${path}`, body }
	);
}

const waitForText = (page, expected) =>
	page.waitForFunction(
		(text) =>
			document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() === text,
		expected
	);

async function relayText(token, id) {
	const peer = await RelayPeer.join(relay.url, id, token);
	const text = peer.text.toString();
	peer.close();
	return text;
}

const cases = [
	{ what: 'creates an account', existing: false },
	{ what: 'signs in to an existing account', existing: true }
];

for (const { what, existing } of cases) {
	test(`notes written signed out are the account's once the browser ${what}`, async () => {
		const stamp = `${existing ? 'in' : 'up'}${Date.now()}`;
		const email = `link-${stamp}@example.test`;
		const title = `Written signed out ${stamp}`;
		const text = `# ${title}\n\nbefore any account`;
		const first = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
		const second = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
		try {
			const page = await first.newPage();
			await page.goto(site.url + '/notes/new');
			if (existing) {
				const made = await accountCall(page, 'sign-up/email', {
					email,
					password: PASSWORD,
					name: 'Lin',
					username: `lin${stamp}`
				});
				assert.equal(made.status, 200, JSON.stringify(made.body));
				// Made earlier in this browser and signed out again: a plain existing account.
				assert.equal((await accountCall(page, 'sign-out', {})).status, 200);
				await page.goto(site.url + '/notes/new');
			}
			await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
			const id = decodeURIComponent(page.url().split('/').pop());
			await page.locator('.cm-content').waitFor();
			await page.keyboard.type(text);

			// The edit made an anonymous account, which holds the note on the relay.
			const anon = await (async () => {
				for (;;) {
					const { body } = await accountCall(page, 'get-session');
					if (body?.user?.isAnonymous) return { id: body.user.id, token: body.session.token };
					await new Promise((r) => setTimeout(r, 100));
				}
			})();
			// A navigation's session check pushes the device's notes to the relay.
			await page.goto(site.url + '/notes');
			while ((await relayText(anon.token, id)) !== text)
				await new Promise((r) => setTimeout(r, 100));

			const linked = existing
				? await accountCall(page, 'sign-in/email', { email, password: PASSWORD })
				: await accountCall(page, 'sign-up/email', {
						email,
						password: PASSWORD,
						name: 'Lin',
						username: `lin${stamp}`
					});
			assert.equal(linked.status, 200, JSON.stringify(linked.body));
			await page.goto(site.url + '/notes');

			// The account's other device: the note opens with its text and its owner may share it.
			const other = await second.newPage();
			await other.goto(site.url + '/notes');
			const signedIn = await accountCall(other, 'sign-in/email', { email, password: PASSWORD });
			assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
			const { body: session } = await accountCall(other, 'get-session');
			assert.notEqual(session.user.id, anon.id);
			await other.goto(site.url + '/notes');
			await other
				.locator('#app-sidebar')
				.getByRole('tree', { name: 'Notes' })
				.getByText(title, { exact: true })
				.click();
			await other.waitForURL(`**/notes/${encodeURIComponent(id)}`);
			await waitForText(other, text);

			const listed = await fetch(`${api()}/api/documents/${encodeURIComponent(id)}/collaborators`, {
				headers: { authorization: `Bearer ${session.session.token}` }
			});
			assert.equal(listed.status, 200);
			assert.deepEqual(
				(await listed.json()).collaborators.map((c) => [c.userId, c.role]),
				[[session.user.id, 'owner']]
			);
			// The anonymous account holds nothing any more: its token is gone with it.
			assert.equal((await accountCall(page, 'get-session')).body?.user?.id, session.user.id);
		} finally {
			await first.close();
			await second.close();
		}
	});
}
