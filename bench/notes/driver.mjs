// Serves the built bench page on loopback, runs it in headless Chromium and prints its figures.
//   node driver.mjs BUILT_PAGE_DIR [ENTRY]   (ENTRY: the page's bench function, runNotesBench by default)
// Exits non-zero only when the bench could not run.
import { serveBuild } from '../../dev/servers/web-server.mjs';
import { withChromium } from '../web-page.mjs';

const [pageDir, entry = 'runNotesBench'] = process.argv.slice(2);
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
try {
	await withChromium('notes', async (context) => {
		const page = context.pages()[0] ?? (await context.newPage());
		page.on('console', (message) => {
			if (message.type() === 'error' || message.type() === 'warning')
				console.error(`page: ${message.text()}`);
		});
		page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
		await page.goto(server.url);
		await page.waitForFunction((name) => typeof window[name] === 'function', entry);
		const result = await page.evaluate((name) => window[name](), entry);

		console.log(`chromium ${context.browser()?.version() ?? ''}`.trim());
		for (const note of result.notes) console.log(note);
		console.log(
			`${'figure (ms)'.padEnd(34)} ${'rounds'.padStart(6)} ${'first'.padStart(9)} ${'median'.padStart(9)} ${'min'.padStart(9)} ${'max'.padStart(9)}`
		);
		for (const figure of result.figures) console.log(row(figure));
	});
} finally {
	await server.close();
}
