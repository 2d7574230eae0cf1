// Starts the development account server and relay, serves the built bench page on loopback,
// runs it in headless Chromium and prints its figures.
//   node driver.mjs BUILT_PAGE_DIR
// Exits non-zero only when the bench could not run.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startAccountServer, startRelay } from '../../dev/servers/harness.mjs';
import { serveBuild } from '../../dev/servers/web-server.mjs';
import { withChromium } from '../web-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const Database = createRequire(join(here, '../../dev/servers/package.json'))('better-sqlite3');

const NOTES = 1_000;
// Every note at once (what a push without a budget does), the client's default, and one with
// more in flight than Chromium opens at once. `undefined` leaves the client's own.
const CONCURRENCIES = [1_000_000, undefined, 64];
const SOCKET_ROUNDS = 100;
const SAMPLES = 300;
const PACE_MS = 20;

const [pageDir] = process.argv.slice(2);
if (!pageDir) {
	console.error('usage: node driver.mjs BUILT_PAGE_DIR');
	process.exit(2);
}

function percentile(sorted, p) {
	return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function signUp(accountsUrl, origin) {
	const response = await fetch(`${accountsUrl}/api/auth/sign-up/email`, {
		method: 'POST',
		headers: { origin, 'content-type': 'application/json' },
		body: JSON.stringify({
			email: `bench-${Date.now()}@example.invalid`,
			password: 'correct horse 2',
			name: 'Bench'
		})
	});
	if (response.status !== 200) throw new Error(`sign-up answered ${response.status}`);
	const { user } = await response.json();
	const token = response.headers.get('set-auth-token');
	if (!token) throw new Error('sign-up sent no token');
	return { user, token };
}

/** Notes of a run the relay holds text for: what "synced" should mean. */
function storedOnRelay(dbPath, prefix) {
	const db = new Database(dbPath, { readonly: true, fileMustExist: true });
	try {
		return db
			.prepare("SELECT COUNT(DISTINCT doc) FROM updates WHERE doc LIKE ? || '-%'")
			.pluck()
			.get(prefix);
	} finally {
		db.close();
	}
}

/** Console errors of a page, counted by message with the addresses taken out. */
function countErrors(page) {
	const errors = new Map();
	page.on('console', (message) => {
		if (message.type() !== 'error' && message.type() !== 'warning') return;
		const text = message.text().replace(/'wss?:\/\/[^']*'/g, "'…'");
		errors.set(text, (errors.get(text) ?? 0) + 1);
	});
	page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
	return errors;
}

function printErrors(errors, indent = '  ') {
	for (const [text, count] of [...errors].sort((a, b) => b[1] - a[1])) {
		console.log(`${indent}${String(count).padStart(5)} × page console: ${text.slice(0, 140)}`);
	}
	errors.clear();
}

/**
 * A browser of its own on a profile of its own for `work`, so every run starts from the same
 * state: how a browser's earlier sockets fared (hundreds failed, in the all-at-once push)
 * bears on how soon it opens new ones.
 */
async function inFreshBrowser(url, work) {
	return withChromium('sync', async (context) => {
		const open = async (page) => {
			const errors = countErrors(page);
			await page.goto(url);
			await page.waitForFunction(() => typeof window.syncBench === 'object');
			return { page, errors };
		};
		return work({
			context,
			first: await open(context.pages()[0] ?? (await context.newPage())),
			another: async () => open(await context.newPage())
		});
	});
}

function concurrencyLabel(concurrency, fallback) {
	if (concurrency === undefined) return `default (${fallback})`;
	return concurrency >= NOTES ? `${concurrency} (all)` : String(concurrency);
}

async function push(page, errors, account, label, concurrency) {
	const prefix = `push-${label.replace(/\W+/g, '')}-${Date.now().toString(36)}`;
	const result = await page.evaluate(
		([account, prefix, count, concurrency]) =>
			window.syncBench.runPush(account, prefix, count, concurrency ?? undefined),
		[account, prefix, NOTES, concurrency ?? null]
	);
	const stored = storedOnRelay(relay.dbPath, prefix);
	const results = Object.entries(result.results)
		.sort((a, b) => b[1] - a[1])
		.map(([kind, count]) => `${kind} ${count}`)
		.join(', ');
	const missing = result.reported === NOTES ? '' : ` (${NOTES - result.reported} unreported)`;
	console.log(
		`${label.padEnd(24)} ${result.pushMs.toFixed(0).padStart(8)} ${((NOTES / result.pushMs) * 1000).toFixed(0).padStart(8)} ${String(stored).padStart(8)}  ${results}${missing}`
	);
	printErrors(errors);
}

const server = await serveBuild(pageDir, 0);
let accounts;
let relay;
try {
	accounts = await startAccountServer({ trustedOrigins: [server.url] });
	relay = await startRelay({ authUrl: accounts.url });
	const account = { relayUrl: relay.url, ...(await signUp(accounts.url, server.url)) };

	await inFreshBrowser(server.url, async ({ context, first }) => {
		console.log(`chromium ${context.browser()?.version() ?? ''}`.trim());
		const opens = (
			await first.page.evaluate(
				([url, rounds]) => window.syncBench.openSockets(url, rounds),
				[relay.url, SOCKET_ROUNDS]
			)
		).sort((a, b) => a - b);
		console.log(
			`one WebSocket to the relay at a time, request to open (${opens.length} rounds): ` +
				`median ${percentile(opens, 50).toFixed(2)} ms, p99 ${percentile(opens, 99).toFixed(2)} ms`
		);
		printErrors(first.errors);
	});
	console.log(
		`push of ${NOTES} local notes to the local relay; a fresh browser and fresh note ids each run`
	);
	console.log(
		`${'concurrency'.padEnd(24)} ${'push ms'.padStart(8)} ${'notes/s'.padStart(8)} ${'on relay'.padStart(8)}  results`
	);
	for (const concurrency of CONCURRENCIES) {
		await inFreshBrowser(server.url, async ({ first }) => {
			const fallback = await first.page.evaluate(() => window.syncBench.PUSH_CONCURRENCY);
			const label = concurrencyLabel(concurrency, fallback);
			await push(first.page, first.errors, account, label, concurrency);
		});
	}

	// Two pages of one browser, one user, one note: the first types, the second watches.
	await inFreshBrowser(server.url, async ({ first, another }) => {
		const watcher = await another();
		const note = `latency-${Date.now().toString(36)}`;
		for (const { page } of [first, watcher]) {
			await page.evaluate(
				([account, note]) => window.syncBench.openLive(account, note),
				[account, note]
			);
		}
		await watcher.page.evaluate(() => window.syncBench.watchCharacters());
		const [sent, arrived] = await Promise.all([
			first.page.evaluate(
				([count, pace]) => window.syncBench.typeCharacters(count, pace),
				[SAMPLES, PACE_MS]
			),
			watcher.page.evaluate((count) => window.syncBench.receivedCharacters(count), SAMPLES)
		]);
		for (const { page } of [first, watcher])
			await page.evaluate(() => window.syncBench.closeLive());
		const latencies = sent.map((at, i) => arrived[i] - at).sort((a, b) => a - b);
		const ms = (v) => v.toFixed(2);
		console.log(
			`edit to remote (two pages, one user, one note, one character every ${PACE_MS} ms): ` +
				`${latencies.length} samples, median ${ms(percentile(latencies, 50))} ms, ` +
				`p99 ${ms(percentile(latencies, 99))} ms, min ${ms(latencies[0])} ms, max ${ms(latencies.at(-1))} ms`
		);
		printErrors(first.errors);
		printErrors(watcher.errors);
	});
} finally {
	await relay?.stop();
	await accounts?.stop();
	await server.close();
}
