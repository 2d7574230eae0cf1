// What the browser end-to-end tests share: the browser build served on
// loopback the way a static host serves it, and Debian's Chromium.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { serveBuild } from '../../dev/servers/web-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const browserBuild = join(root, 'web/build-browser');

// The same server `make servers` runs, with the single-page fallback.
export function serveBrowserBuild(port = 0) {
	return serveBuild(browserBuild, port);
}

export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Chromium as root, headless, without the background traffic a closed network refuses.
export const chromiumArgs = [
	'--no-sandbox',
	'--disable-gpu',
	'--disable-quic',
	'--no-first-run',
	'--disable-background-networking',
	'--disable-component-update',
	'--disable-sync'
];

export function launchBrowser() {
	return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
}

/**
 * The browser build, the account server and the relay of one test run, and a Chromium to reach
 * them with.
 */
export async function startDeployment() {
	const { startAccountServer, startRelay } = await import('../../dev/servers/harness.mjs');
	const site = await serveBrowserBuild();
	const accounts = await startAccountServer({ trustedOrigins: [site.url] });
	// The relay reads the account server's users for the administration page.
	const relay = await startRelay({ authUrl: accounts.url, authDb: accounts.dbPath });
	const browser = await launchBrowser();
	async function stop() {
		await browser.close();
		await relay.stop();
		await accounts.stop();
		await site.close();
	}
	return { site, accounts, relay, browser, stop };
}

/** A browser profile of its own with the run's servers as the deployment's settings. */
export async function deploymentContext({ browser, accounts, relay }, options = {}) {
	const context = await browser.newContext(options);
	const env = { PUBLIC_AUTH_URL: accounts.url, PUBLIC_SYNC_URL: relay.url };
	await context.route('**/_app/env.js', (route) =>
		route.fulfill({
			contentType: 'text/javascript',
			body: `export const env=${JSON.stringify(env)}`
		})
	);
	return context;
}
