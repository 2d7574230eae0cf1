// What the settings page's browser tests share: the run's servers, a browser profile signed up
// through the page's own origin, and the page's parts by role.
import { join } from 'node:path';
import { after, before } from 'node:test';

import { deploymentContext, root, startDeployment } from './harness.mjs';

let deployment;
export let site;
export let accounts;

/** Starts the servers and the browser for the calling test file, and stops them after it. */
export function useDeployment() {
	before(async () => {
		deployment = await startDeployment();
		({ site, accounts } = deployment);
	});
	after(async () => {
		await deployment?.stop();
	});
}

export const PASSWORD = 'correct horse battery';
export const OFFLINE = 'You’re offline, account settings need a connection';
export const SIGNED_OUT = 'You need to be signed in to manage your account';
let counter = 0;
export const newEmail = () => `settings${Date.now()}-${++counter}@example.test`;
export const shots = join(root, 'artifacts/settings');

/** A browser profile of its own; `sent` lists the account and relay requests by path and body. */
export async function open() {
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
export async function signUp(page, fields = {}) {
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

export const sessionUser = (page) =>
	page.evaluate(async (url) => {
		const response = await fetch(url + '/api/auth/get-session', { credentials: 'include' });
		return (await response.json())?.user ?? null;
	}, accounts.url);

export async function openSettings(page) {
	await page.goto(site.url + '/settings');
	await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
	await page.getByText('Loading your account…').waitFor({ state: 'detached' });
}

export const card = (page, name) => page.getByRole('form', { name });
export const status = (scope) => scope.locator('.status');

export async function waitFor(what, check, limitMs = 10_000) {
	const until = Date.now() + limitMs;
	while (Date.now() < until) {
		const value = await check();
		if (value) return value;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`timed out waiting for ${what}`);
}
