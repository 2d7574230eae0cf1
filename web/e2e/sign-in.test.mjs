// The account pages in the browser build against the development account server: signing up
// and in, where the user goes next, the texts of refusals and of a server that is not there,
// and a password reset with the link from the server's outbox.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startAccountServer } from '../../dev/servers/harness.mjs';
import { deploymentContext, root, startDeployment } from './harness.mjs';

const Database = createRequire(join(root, 'dev/servers/package.json'))('better-sqlite3');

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

let counter = 0;
const newEmail = () => `user${Date.now()}-${++counter}@example.test`;
const PASSWORD = 'correct horse battery';

async function open(path, servers = deployment) {
	const context = await deploymentContext(servers, { viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	// Every request the page sends to the account server, by path.
	const sent = [];
	page.on('request', (r) => {
		if (r.url().includes('/api/auth/'))
			sent.push(new URL(r.url()).pathname.replace(/^.*\/api\/auth/, ''));
	});
	if (path) await page.goto(site.url + path);
	return { context, page, errors, sent };
}

/** A request straight to the account server, as another device would send it; its status. */
async function accountPost(path, body) {
	const response = await fetch(`${accounts.url}/api/auth${path}`, {
		method: 'POST',
		headers: { origin: site.url, 'content-type': 'application/json' },
		body: JSON.stringify(body)
	});
	await response.arrayBuffer();
	return response.status;
}

async function signUp(email, password = PASSWORD) {
	assert.equal(await accountPost('/sign-up/email', { email, password, name: 'Someone' }), 200);
}

const signInStatus = (email, password) => accountPost('/sign-in/email', { email, password });

/** The session user the page's cookies stand for. */
const sessionUser = (page) =>
	page.evaluate(async (url) => {
		const response = await fetch(url + '/api/auth/get-session', { credentials: 'include' });
		return (await response.json())?.user ?? null;
	}, accounts.url);

const signInLinks = (page) =>
	page.getByRole('navigation', { name: 'Account' }).getByRole('link', { name: 'Sign in' });

async function waitFor(what, check, limitMs = 10_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		const value = await check();
		if (value) return value;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}

const mailTo = (email, subject = 'Reset your Tavelo password') =>
	waitFor(`a mail to ${email}`, () =>
		accounts.outbox().findLast((mail) => mail.to === email && mail.subject === subject)
	);

test('creating an account keeps the invitation path, sends the e-mail as the missing name, and signs in', async () => {
	const invite = '/invites/abc123?x=1';
	const { context, page, errors, sent } = await open(
		`/create-account?next=${encodeURIComponent(invite)}`
	);
	await page.getByRole('heading', { name: 'Create account' }).waitFor();
	assert.equal(await page.title(), 'Create account on Tavelo');
	const switchLink = page.locator('.account-links').getByRole('link', { name: 'Sign in' });
	assert.equal(
		await switchLink.getAttribute('href'),
		`/sign-in?next=${encodeURIComponent(invite)}`
	);
	await signInLinks(page).waitFor();

	const email = newEmail();
	await page.getByLabel('Email').fill(email);
	await page.getByLabel('Password').fill(PASSWORD);
	// Usernames the form itself refuses: nothing reaches the server.
	for (const bad of ['ab', 'has blank', 'has-hyphen', '   ']) {
		await page.getByLabel('Username').fill(bad);
		await page.getByRole('button', { name: 'Create account' }).click();
		assert.equal(await page.getByLabel('Username').evaluate((el) => el.validity.valid), false, bad);
	}
	assert.ok(!sent.includes('/sign-up/email'), 'an invalid form was sent');

	await page.getByLabel('Username').fill('');
	await page.getByRole('button', { name: 'Create account' }).click();
	await page.waitForURL(site.url + invite);
	const user = await sessionUser(page);
	assert.equal(user.email, email);
	assert.equal(user.name, email);
	assert.equal(user.username ?? null, null);
	await waitFor('the Sign in link to go', async () => (await signInLinks(page).count()) === 0);
	assert.deepEqual(errors, []);
	await context.close();
});

/** The cookie value of a session the server has since ended (signed out elsewhere). */
async function endedSessionCookie() {
	const gone = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
		method: 'POST',
		headers: { origin: site.url, 'content-type': 'application/json' },
		body: JSON.stringify({ email: newEmail(), password: PASSWORD, name: 'Gone' })
	});
	const token = gone.headers.get('set-auth-token');
	assert.ok(token);
	const out = await fetch(`${accounts.url}/api/auth/sign-out`, {
		method: 'POST',
		headers: {
			origin: site.url,
			'content-type': 'application/json',
			authorization: `Bearer ${token}`
		},
		body: '{}'
	});
	assert.equal(out.status, 200);
	return token;
}

test("a wrong password shows the server's text and keeps the fields; the right one signs in over an ended session's cookie", async () => {
	const email = newEmail();
	await signUp(email);
	const { context, page, errors } = await open(null);
	// The browser still holds the cookie of a session that has ended: it must not keep the
	// sign-in below from taking.
	const stale = await endedSessionCookie();
	const sessionCookie = async () =>
		(await context.cookies(accounts.url)).find((c) => c.name === 'better-auth.session_token');
	await context.addCookies([
		{
			name: 'better-auth.session_token',
			value: stale,
			url: accounts.url,
			httpOnly: true,
			sameSite: 'Lax'
		}
	]);
	assert.equal((await sessionCookie())?.value, stale);
	await page.goto(site.url + '/sign-in');
	await page.getByRole('heading', { name: 'Sign in' }).waitFor();
	assert.equal(await page.title(), 'Sign in to Tavelo');
	await page
		.getByText('Signing in enables sync across devices. Your notes work offline either way.')
		.waitFor();
	assert.equal(
		await page.getByRole('link', { name: 'Create account' }).getAttribute('href'),
		'/create-account'
	);
	assert.equal(
		await page.getByRole('link', { name: 'Forgot password?' }).getAttribute('href'),
		'/reset-password'
	);
	await signInLinks(page).waitFor();
	// The server's answer to the frame's session check dropped the dead cookie.
	assert.equal(await sessionCookie(), undefined);

	await page.getByLabel('Email').fill(email);
	await page.getByLabel('Password').fill('not the password');
	await page.getByRole('button', { name: 'Sign in' }).click();
	const alert = page.getByRole('alert');
	await alert.waitFor();
	assert.equal(await alert.innerText(), 'Invalid email or password');
	assert.equal(await page.getByLabel('Email').inputValue(), email);
	assert.equal(await page.getByLabel('Password').inputValue(), 'not the password');
	assert.equal(page.url(), site.url + '/sign-in');

	await page.getByLabel('Password').fill(PASSWORD);
	await page.getByRole('button', { name: 'Sign in' }).click();
	await page.waitForURL(site.url + '/activity');
	assert.equal((await sessionUser(page)).email, email);
	await waitFor('the Sign in link to go', async () => (await signInLinks(page).count()) === 0);

	// Signed out elsewhere: the check after the next navigation finds nobody.
	await page.evaluate(
		(url) =>
			fetch(url + '/api/auth/sign-out', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: '{}'
			}),
		accounts.url
	);
	await page
		.getByRole('navigation', { name: 'Primary' })
		.getByRole('link', { name: 'Activity' })
		.click();
	await signInLinks(page).waitFor();
	assert.deepEqual(errors, []);
	await context.close();
});

test('a next that leaves the site leads to /activity, and the switch link then carries no query', async () => {
	const email = newEmail();
	await signUp(email);
	const { context, page } = await open(null);
	for (const next of [
		'//evil.com',
		'https://evil.com',
		'/\\evil.com',
		'/\t/evil.com',
		'/\\t/evil.com'
	]) {
		await page.goto(`${site.url}/sign-in?next=${encodeURIComponent(next)}`);
		await page.getByRole('heading', { name: 'Sign in' }).waitFor();
		assert.equal(
			await page.getByRole('link', { name: 'Create account' }).getAttribute('href'),
			'/create-account',
			next
		);
		await page.getByLabel('Email').fill(email);
		await page.getByLabel('Password').fill(PASSWORD);
		await page.getByRole('button', { name: 'Sign in' }).click();
		await page.waitForURL(site.url + '/activity');
	}
	await context.close();
});

test('without an account server the pages show their unreachable texts', async () => {
	const gone = await startAccountServer({ trustedOrigins: [site.url] });
	await gone.stop();
	const { context, page } = await open(null, { ...deployment, accounts: gone });

	await page.goto(site.url + '/sign-in');
	await page.getByLabel('Email').fill('any@example.test');
	await page.getByLabel('Password').fill(PASSWORD);
	await page.getByRole('button', { name: 'Sign in' }).click();
	await page
		.getByText('Sign-in unreachable. You can keep editing offline in the meantime.')
		.waitFor();
	assert.equal(await page.getByRole('button', { name: 'Sign in' }).isEnabled(), true);

	await page.goto(site.url + '/reset-password');
	await page.getByLabel('Email').fill('any@example.test');
	await page.getByRole('button', { name: 'Send reset link' }).click();
	await page.getByText('Password reset is unreachable. Try again when you are online.').waitFor();

	await page.goto(site.url + '/reset-password?token=whatever');
	await page.getByLabel('New password', { exact: true }).fill('new long password');
	await page.getByLabel('Confirm new password').fill('new long password');
	await page.getByRole('button', { name: 'Reset password' }).click();
	await page.getByText('Password reset is unreachable. Try again when you are online.').waitFor();
	await context.close();
});

test('a reset link from the outbox sets a new password once the two entries match', async () => {
	const email = newEmail();
	await signUp(email);
	const { context, page, errors, sent } = await open('/reset-password');
	await page.getByRole('heading', { name: 'Forgot password' }).waitFor();
	assert.equal(await page.title(), 'Reset Tavelo password');
	await page.getByText('Enter your account email and Tavelo will send you a reset link.').waitFor();
	assert.equal(
		await page.getByRole('link', { name: 'Back to sign in' }).getAttribute('href'),
		'/sign-in'
	);

	// The address is trimmed before it is sent.
	await page.getByLabel('Email').fill(`  ${email} `);
	await page.getByRole('button', { name: 'Send reset link' }).click();
	await page
		.getByText('If that email belongs to an account, a reset link is on its way.')
		.waitFor();
	const mail = await mailTo(email);

	await page.goto(mail.link);
	await page.waitForURL(
		(url) => url.pathname === '/reset-password' && url.searchParams.has('token')
	);
	assert.ok(page.url().startsWith(site.url));
	await page.getByRole('heading', { name: 'Reset password' }).waitFor();
	assert.equal(await page.title(), 'Reset your Tavelo password');
	await page.getByText('Choose a new password for your Tavelo account.').waitFor();

	const newPassword = page.getByLabel('New password', { exact: true });
	const confirm = page.getByLabel('Confirm new password');
	sent.length = 0;
	await newPassword.fill('brand new password');
	await confirm.fill('brand new passwore');
	await page.getByRole('button', { name: 'Reset password' }).click();
	await page.getByText('New passwords do not match.').waitFor();
	assert.ok(!sent.includes('/reset-password'), 'mismatching passwords were sent');

	await confirm.fill('brand new password');
	await page.getByRole('button', { name: 'Reset password' }).click();
	await page.getByText('Password reset. You can sign in now.').waitFor();
	assert.equal(await newPassword.inputValue(), '');
	assert.equal(await confirm.inputValue(), '');
	assert.equal(new URL(page.url()).pathname, '/reset-password');
	assert.equal(await signInStatus(email, PASSWORD), 401);
	assert.equal(await signInStatus(email, 'brand new password'), 200);
	assert.deepEqual(errors, []);
	await context.close();
});

test("an expired link lands on the request form with the invalid-link line; a bad token shows the server's text", async () => {
	const email = newEmail();
	await signUp(email);
	const { context, page } = await open(null);
	const redirectTo = `${site.url}/reset-password`;
	assert.equal(await accountPost('/request-password-reset', { email, redirectTo }), 200);
	const mail = await mailTo(email);
	const db = new Database(accounts.dbPath);
	try {
		db.prepare('UPDATE verification SET expiresAt = ? WHERE identifier LIKE ?').run(
			new Date(Date.now() - 60_000).toISOString(),
			'reset-password:%'
		);
	} finally {
		db.close();
	}

	await page.goto(mail.link);
	await page.waitForURL((url) => url.searchParams.get('error') === 'INVALID_TOKEN');
	await page.getByRole('heading', { name: 'Forgot password' }).waitFor();
	const invalid = page.getByText('This reset link is invalid or has expired.');
	await invalid.waitFor();
	assert.equal(
		await invalid.evaluate((el) => getComputedStyle(el).color),
		await page.evaluate(() => {
			const probe = document.createElement('span');
			probe.style.color = 'var(--danger)';
			document.body.append(probe);
			return getComputedStyle(probe).color;
		})
	);
	await page.getByRole('button', { name: 'Send reset link' }).waitFor();

	await page.goto(site.url + '/reset-password?token=not-a-token');
	await page.getByLabel('New password', { exact: true }).fill('brand new password');
	await page.getByLabel('Confirm new password').fill('brand new password');
	await page.getByRole('button', { name: 'Reset password' }).click();
	const alert = page.getByRole('alert');
	await alert.waitFor();
	assert.equal(await alert.innerText(), 'Invalid token');
	await context.close();
});
