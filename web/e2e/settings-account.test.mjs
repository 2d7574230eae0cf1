// The settings page's account cards in the browser build against the development account
// server: e-mail and password changes, the verification wait, sign-out, and what the page shows
// offline or without a real account.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
	OFFLINE,
	PASSWORD,
	SIGNED_OUT,
	accounts,
	card,
	newEmail,
	open,
	openSettings,
	sessionUser,
	signUp,
	site,
	status,
	useDeployment,
	waitFor
} from './settings-session.mjs';

useDeployment();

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
	// Sign-up mailed one already; the button sends another.
	const verifyMails = () =>
		accounts.outbox().filter((m) => m.to === user.email && /Verify/.test(m.subject));
	const mailed = verifyMails().length;
	await send.click();
	await status(email).filter({ hasText: 'Verification email sent.' }).first().waitFor();
	assert.equal(await send.isDisabled(), true);
	await email.getByText(/^Send again in (60|59)s$/).waitFor();
	const mail = await waitFor('the verification mail', () => verifyMails()[mailed]);
	const key = `tavelo:email-verification-sent-at:${user.id}`;
	assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), String(T0));

	// 20 s later the page is opened again: 40 s left, still disabled, counting down. The page's
	// timers wait for the test's clock meanwhile, so the count is exact. The installed clock runs
	// on at once, so it starts a moment before the time it is paused at.
	await page.clock.install({ time: T0 + 19_000 });
	await page.clock.pauseAt(T0 + 20_000);
	await openSettings(page);
	await email.getByText('Send again in 40s', { exact: true }).waitFor();
	assert.equal(await send.isDisabled(), true);
	await page.clock.runFor(1000);
	await email.getByText('Send again in 39s', { exact: true }).waitFor();
	await page.clock.resume();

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
	await email.getByText(/^Send again in (60|59)s$/).waitFor();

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
