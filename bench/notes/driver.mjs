// Serves the built bench page on loopback, runs it in headless Chromium and prints its figures.
//   node driver.mjs BUILT_PAGE_DIR
// Exits non-zero only when the bench could not run.
import { mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { serveBuild } from '../../dev/servers/web-server.mjs';
import { chromiumArgs, chromiumPath } from '../../web/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, '../../web/package.json'))('playwright-core');

const [pageDir] = process.argv.slice(2);
if (!pageDir) {
	console.error('usage: node driver.mjs BUILT_PAGE_DIR');
	process.exit(2);
}

function row(figure) {
	const sorted = [...figure.rounds].sort((a, b) => a - b);
	const median =
		sorted.length % 2
			? sorted[(sorted.length - 1) / 2]
			: (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
	const ms = (v) => v.toFixed(2).padStart(9);
	return `${figure.name.padEnd(34)} ${String(sorted.length).padStart(6)} ${ms(figure.rounds[0])} ${ms(median)} ${ms(sorted[0])} ${ms(sorted.at(-1))}`;
}

const server = await serveBuild(pageDir, 0);
// A profile on disk, as the app's webview has, so IndexedDB is the disk-backed one; a
// throwaway (incognito) context would keep it in memory.
const profile = await mkdtemp(join(tmpdir(), 'tavelo-bench-notes-'));
let context;
try {
	// The same browser and flags as the browser end-to-end tests.
	context = await chromium.launchPersistentContext(profile, {
		executablePath: chromiumPath,
		headless: true,
		args: chromiumArgs
	});
	const page = context.pages()[0] ?? (await context.newPage());
	page.on('console', (message) => {
		if (message.type() === 'error' || message.type() === 'warning')
			console.error(`page: ${message.text()}`);
	});
	page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
	await page.goto(server.url);
	await page.waitForFunction(() => typeof window.runNotesBench === 'function');
	const result = await page.evaluate(() => window.runNotesBench());

	console.log(`chromium ${context.browser()?.version() ?? ''}`.trim());
	for (const note of result.notes) console.log(note);
	console.log(
		`${'figure (ms)'.padEnd(34)} ${'rounds'.padStart(6)} ${'first'.padStart(9)} ${'median'.padStart(9)} ${'min'.padStart(9)} ${'max'.padStart(9)}`
	);
	for (const figure of result.figures) console.log(row(figure));
} finally {
	await context?.close();
	await server.close();
	await rm(profile, { recursive: true, force: true });
}
