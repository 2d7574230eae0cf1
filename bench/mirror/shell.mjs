// The page's half of the vault mirror in the real shell's web view, under an X server
// (mirror.sh starts one):
//  - a full reconcile of a vault of NOTES notes (goal: at most 5 s): the first import, which
//    takes every file in as a new note (a browser database made for each); then, the vault and
//    the notes in step, within that page (the notes closed again), at the next start of the app (the
//    start page's own reconcile, from the page's first load, while the search builds from every
//    note), and once a start has settled (SETTLE_MS, default 30 s) on opening the settings;
//  - keystroke to the next frame in a note being typed into, with mirroring off and on, in
//    turns within this run (goal: p95 at most 16 ms and within 1.2 times of off);
//  - another program's write of the open note's file to the note showing it (median, p99).
// Figures are printed, never judged.
//   node shell.mjs [notes [outside|typing|reconcile ...]]
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
	findApp,
	freshHome,
	pointer,
	typeText,
	waitFor,
	withApp
} from '../../desktop/tests/e2e/harness.mjs';
import { INSTALL_PROBE } from '../editor/figures.mjs';

const NOTES = Number(process.argv[2] ?? 10_000);
const KEYSTROKES = 100;
const TURNS = 2;
const OUTSIDE_EDITS = 60;
/** How long a start is given to settle before the settings page is opened. */
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 30_000);
const MIRROR_TEXT = `return document.querySelector('.mirror .status')?.textContent ?? ''`;
const EDITOR = `document.querySelector('.cm-content').cmTile.root.view`;

const percentile = (values, p) => {
	const sorted = [...values].sort((a, b) => a - b);
	return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};

/** A note of about 1.5 kB, with the frontmatter the mirror writes. */
function noteFile(n) {
	const id = `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
	let text = `---\nid: ${id}\ncreated: 2026-01-01T00:00:00.000Z\n---\n# Note ${n}\n\n`;
	while (text.length < 1500) text += 'Some words of a note that is long enough to look like one. ';
	return text;
}

function homeWithVault(files) {
	const home = freshHome();
	const vault = join(home.home, 'vault');
	mkdirSync(vault);
	for (let n = 0; n < files; n++) {
		const folder = n % 10 === 0 ? join(vault, `folder-${n % 7}`) : vault;
		mkdirSync(folder, { recursive: true });
		writeFileSync(join(folder, `note-${n}.md`), noteFile(n));
	}
	return { home, vault };
}

function storeFolder(home, vault) {
	mkdirSync(home.configDir, { recursive: true });
	writeFileSync(
		join(home.configDir, 'tavelo.json'),
		JSON.stringify(vault ? { 'tavelo:mirror-folder': vault } : {})
	);
	// The shell mirrors only into a folder chosen in its folder dialog, as its own record keeps it.
	writeFileSync(
		join(home.configDir, 'chosen-folders.json'),
		JSON.stringify({ folders: vault ? [vault] : [] })
	);
}

/** Ways to the settings page: loading it, or within the page as a user goes there. */
const openSettings = {
	load: (session) => session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' }),
	link: (session) => session.execute(`document.querySelector('a[href="/settings"]').click()`),
	// Back from a note; a page loaded again could miss what the one before had not yet stored.
	back: async (session) => {
		await session.execute(`document.querySelector('#app-sidebar a[href^="/notes/"]').click()`);
		await waitFor('a note', async () => (await session.url()).includes('/notes/'));
		await session.execute(`history.back()`);
	}
};

const RECONCILE_LIMIT_MS = 3_600_000;
const reconciled = (text) => /folder|up to date|Couldn/.test(text) && text;

/** Seconds from opening the settings page to the summary of the reconcile it starts. */
async function timedReconcile(session, open = openSettings.load) {
	const start = Date.now();
	await open(session);
	const summary = await waitFor(
		'the reconcile',
		async () => reconciled(await session.execute(MIRROR_TEXT)),
		RECONCILE_LIMIT_MS
	);
	return { seconds: (Date.now() - start) / 1000, summary };
}

/** The start page's own reconcile: seconds from the page's first load to its summary. */
async function startReconcile(session) {
	const [summary, ms] = await waitFor(
		"the start page's reconcile",
		async () => {
			const [text, at] = await session.execute(`return [(${MIRROR_TEXT.replace('return ', '')}), performance.now()]`);
			return reconciled(text) && [text, at];
		},
		RECONCILE_LIMIT_MS
	);
	return { seconds: ms / 1000, summary };
}

/**
 * Files the web view's storage process (WebKit's network process, a child of the shell) has
 * open: it keeps a browser database's files open after its last connection closed, three per
 * database, so a run that touches thousands of notes ends near its open-file limit.
 */
function storageFiles(pid) {
	for (const name of readdirSync('/proc')) {
		try {
			const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8');
			// The parent's pid is the field after the process name (which holds no blank here).
			const parent = Number(readFileSync(`/proc/${name}/stat`, 'utf8').split(' ')[3]);
			if (!cmd.includes('WebKitNetworkProcess') || parent !== pid) continue;
			const limit = readFileSync(`/proc/${name}/limits`, 'utf8').match(/Max open files\s+(\d+)/);
			return `${readdirSync(`/proc/${name}/fd`).length} of ${limit?.[1] ?? '?'}`;
		} catch {
			// Gone, or not a process.
		}
	}
	return 'unknown';
}

async function reconcileFigures() {
	const { home, vault } = homeWithVault(NOTES);
	storeFolder(home, vault);
	try {
		await withApp(home, async (_call, _run, session) => {
			const pid = findApp(home.home);
			const first = await timedReconcile(session);
			console.log(`first import, ${NOTES} new files: ${first.seconds.toFixed(2)} s (${first.summary})`);
			console.log(`  open files of the storage process: ${storageFiles(pid)}`);
			const again = await timedReconcile(session, openSettings.back);
			console.log(`reconcile in step within that page, ${NOTES} notes: ${again.seconds.toFixed(2)} s (${again.summary})`);
			// What the page stores behind the reconcile (the index, the notes) settles before the app ends.
			await new Promise((r) => setTimeout(r, 10_000));
		});
		// The next start of the app: the notes are in their databases, none is open. The start
		// page (activity) runs its reconcile while the search builds from every note. Once the
		// start has settled, opening the settings runs the run's second reconcile.
		await withApp(home, async (_call, _run, session) => {
			const started = await startReconcile(session);
			console.log(`reconcile in step after start-up (the start page's), ${NOTES} notes: ${started.seconds.toFixed(2)} s from the page's load (${started.summary})`);
			console.log(`  open files of the storage process: ${storageFiles(findApp(home.home))}`);
		});
		await withApp(home, async (_call, _run, session) => {
			await new Promise((r) => setTimeout(r, SETTLE_MS));
			const settled = await timedReconcile(session, openSettings.link);
			console.log(`reconcile ${SETTLE_MS / 1000} s after a start (its second), ${NOTES} notes in step: ${settled.seconds.toFixed(2)} s (${settled.summary})`);
		});
	} finally {
		home.remove();
	}
}

async function openTypedNote(session, pid) {
	await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
	await waitFor('the editor', () =>
		session.execute(`return Boolean(document.querySelector('.cm-content')?.cmTile)`)
	);
	pointer.click(pid, 700, 300);
	typeText(pid, '# Packing list\n');
	await session.execute(
		`const view = ${EDITOR};
		 view.dispatch({ changes: { from: view.state.doc.length, insert: arguments[0] }, userEvent: 'input.paste' });`,
		['- socks and a hat and the map of the island\n'.repeat(100)]
	);
	await new Promise((r) => setTimeout(r, 1500));
}

async function keystrokes(vault) {
	const home = freshHome();
	storeFolder(home, vault);
	try {
		let rounds;
		await withApp(home, async (_call, _run, session) => {
			const pid = findApp(home.home);
			await openTypedNote(session, pid);
			await session.execute(`(${INSTALL_PROBE})()`);
			await session.execute(`window.__keyLatency = []; window.__inputLatency = []`);
			for (let i = 0; i < KEYSTROKES; i++) {
				typeText(pid, 'abcdefghij'[i % 10]);
				await waitFor(
					'the keystroke',
					async () => (await session.execute(`return window.__keyLatency.length`)) > i,
					5000
				);
			}
			rounds = await session.execute(
				`return { key: window.__keyLatency, input: window.__inputLatency }`
			);
		});
		return rounds;
	} finally {
		home.remove();
	}
}

async function keystrokeFigures(vault) {
	const off = { key: [], input: [] };
	const on = { key: [], input: [] };
	for (let turn = 0; turn < TURNS; turn++) {
		for (const [into, vaultOrNone] of [[off, null], [on, vault]]) {
			const round = await keystrokes(vaultOrNone);
			into.key.push(...round.key);
			into.input.push(...round.input);
		}
	}
	console.log(
		`keystroke to next frame, a note of about 4.5 kB, ${off.key.length} keystrokes each, same run ` +
			'(goal: p95 on at most 16 ms and at most 1.2 times off)'
	);
	// From the keydown, and below from the editor's input event (what the keystroke figures of
	// the editor bench also print beside it).
	for (const [title, which] of [['from the keydown', 'key'], ['from the input event', 'input']]) {
		console.log(`${title}:`);
		console.log(`${'(ms)'.padEnd(8)}${'off'.padStart(9)}${'on'.padStart(9)}${'on/off'.padStart(9)}`);
		for (const [name, p] of [['p50', 0.5], ['p95', 0.95], ['p99', 0.99], ['max', 1]]) {
			const [a, b] = [percentile(off[which], p), percentile(on[which], p)];
			console.log(`${name.padEnd(8)}${a.toFixed(2).padStart(9)}${b.toFixed(2).padStart(9)}${(b / a).toFixed(2).padStart(9)}`);
		}
	}
}

async function outsideEditFigures() {
	const { home, vault } = homeWithVault(0);
	storeFolder(home, vault);
	try {
		await withApp(home, async (_call, _run, session) => {
			const pid = findApp(home.home);
			await openTypedNote(session, pid);
			const id = (await session.url()).split('/').pop();
			const file = join(vault, 'packing-list.md');
			await waitFor('the note file', () => existsSync(file));
			// In the page: the wall clock when the editor first shows each marker.
			await session.execute(
				`window.__seen = {};
				 const look = () => {
				   const text = ${EDITOR}.state.doc.toString();
				   const m = /marker-(\\d+)/.exec(text);
				   if (m && !(m[1] in window.__seen)) window.__seen[m[1]] = Date.now();
				   requestAnimationFrame(look);
				 };
				 requestAnimationFrame(look);`
			);
			const delays = [];
			for (let n = 0; n < OUTSIDE_EDITS; n++) {
				const body = `# Packing list\nmarker-${n}\n`;
				const written = Date.now();
				writeFileSync(file, `---\nid: ${id}\ncreated: 2026-01-01T00:00:00.000Z\n---\n${body}`);
				const seen = await waitFor(
					'the outside edit',
					() => session.execute(`return window.__seen[arguments[0]] ?? null`, [String(n)]),
					10_000
				);
				delays.push(seen - written);
				// The note page's own follow-up write settles before the next edit.
				await new Promise((r) => setTimeout(r, 800));
			}
			console.log(
				`outside edit to the open note (${delays.length} edits): median ${percentile(delays, 0.5)} ms, p99 ${percentile(delays, 0.99)} ms`
			);
		});
	} finally {
		home.remove();
	}
}

// Which figures: all by default, else the named ones ("outside", "typing", "reconcile").
const parts = process.argv.slice(3);
const wanted = (part) => parts.length === 0 || parts.includes(part);
if (wanted('outside')) await outsideEditFigures();
if (wanted('typing')) {
	const typingVault = mkdtempSync(join(tmpdir(), 'tavelo-bench-vault-'));
	try {
		await keystrokeFigures(typingVault);
	} finally {
		rmSync(typingVault, { recursive: true, force: true });
	}
}
if (wanted('reconcile')) await reconcileFigures();
