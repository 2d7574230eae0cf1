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
