// Many notes in the real shell, under an X server (many.sh starts one): for each count of
// notes (of about 2 kB of Markdown each, side by side in one run, the smallest the baseline),
// a start of the release shell on them, with the vault mirror on:
//  - first results in the search dialog for a word of the last note, the dialog opened as soon
//    as the page is up (goal at 10,000: at most 1 s);
//  - CPU seconds of the shell and all its processes from spawn until the start has settled
//    (the search answers "No notes match" for a word in no note, the mirror has reconciled;
//    goal at 10,000: at most 2 times the smallest count's), and until they are idle as well;
//  - memory of the shell and all its processes 10 s after that (goal: at most 1.25 times);
//  - open files of the storage process then (goal: independent of the number of notes);
//  - the start page's reconcile of the vault in step, in a start of its own (goal: at most 5 s),
//    and, after 100 notes were typed into with the mirror off and 100 other files were changed,
//    of that (8 s).
// The notes are written through the client's own store: the mirror takes the vault's files in,
// at most SEED_CHUNK new ones per run of the app (WebKit keeps every browser database it opened
// in a run open, and runs out of files at about 6,600); one more start then reads back the notes
// whose stores were still closing as those runs quit. Figures are printed, never judged.
// SEEDED, a folder: each count's seeded home is kept there and used again by later runs (a
// home is put back at the path it was seeded at, which its settings name).
//   node shell.mjs [count ...]   (default 10 1000 5000 10000)
import { execFileSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  writeFileSync,
} from "node:fs";
import { join } from "node:path";

import {
  findApp,
  freshHome,
  waitFor,
  withApp,
} from "../../desktop/tests/e2e/harness.mjs";
import {
  noteFile,
  noteFilePath as fileOf,
  noteId,
  noteWord as word,
  seedVault,
  startReconcile,
  storageProcessFiles,
  storeMirrorFolder as storeFolder,
} from "../../desktop/tests/e2e/vault-seed.mjs";

const COUNTS = process.argv.slice(2).map(Number);
if (COUNTS.length === 0) COUNTS.push(10, 1000, 5000, 10000);
const SEED_CHUNK = Number(process.env.SEED_CHUNK ?? 2000);
const CHANGED = Number(process.env.CHANGED ?? 100);
const SEEDED = process.env.SEEDED;
const TICKS = 100; // USER_HZ on Linux

function processTable() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      const rss = /VmRSS:\s+(\d+)/.exec(
        readFileSync(`/proc/${name}/status`, "utf8"),
      );
      table.set(Number(name), {
        parent: Number(fields[1]),
        // utime, stime, cutime, cstime
        cpu:
          [11, 12, 13, 14].reduce((sum, i) => sum + Number(fields[i]), 0) /
          TICKS,
        rssMiB: rss ? Number(rss[1]) / 1024 : 0,
        cmd,
      });
    } catch {
      // Gone meanwhile.
    }
  }
  return table;
}

const processName = (p) => p.cmd.split("\0")[0].split("/").pop() ?? "?";
const cpuOf = (members) => members.reduce((sum, p) => sum + p.cpu, 0);

/** The shell and all its descendants, with their CPU seconds and memory. */
function family(pid) {
  const table = processTable();
  const members = [];
  const todo = [pid];
  while (todo.length > 0) {
    const next = todo.pop();
    const entry = table.get(next);
    if (entry) members.push({ pid: next, ...entry });
    for (const [child, info] of table)
      if (info.parent === next) todo.push(child);
  }
  return members;
}

// In the page, as soon as it is up: the search key, a word of the last note typed once, and
// the time its hit shows; then a word of no note, until the dialog says none matches.
const SEARCH_SCRIPT = `
	const [hitWord, id] = arguments;
	const opened = performance.now();
	document.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
	const input = () => document.querySelector('dialog[aria-label="Search notes"] input');
	const type = (text) => {
		input().value = text;
		input().dispatchEvent(new Event('input', { bubbles: true }));
	};
	const look = (check, then) => {
		const found = input() && check();
		if (found) then(found);
		else requestAnimationFrame(() => look(check, then));
	};
	look(() => true, () => {
		const shown = performance.now();
		type(hitWord);
		look(
			() => document.querySelector('#search-results a[href$="' + id + '"]'),
			() => {
				const hit = performance.now();
				type('zzqqnowordofanynote');
				look(
					() => /No notes match/.test(document.querySelector('dialog .status')?.textContent ?? ''),
					() => done({ opened, shown, hit, ready: performance.now() })
				);
			}
		);
	});`;

async function measuredStart(home, count) {
  let figures;
  await withApp(home, async (_call, run, session) => {
    const pid = findApp(home.home);
    const search = await run(SEARCH_SCRIPT, [
      word(count - 1),
      noteId(count - 1),
    ]);
    const mirror = await startReconcile(session);
    const cpuMembers = family(pid);
    const cpu = cpuOf(cpuMembers);
    const settledAt = Date.now();
    // Also once the processes are idle: what a start costs includes the painting and loading
    // that go on after the search and the mirror are done, which the smallest count's start
    // reaches first.
    const cpuNow = () => cpuOf(family(pid));
    let idle = cpuNow();
    for (let tries = 0; tries < 60; tries++) {
      await new Promise((r) => setTimeout(r, 1000));
      const now = cpuNow();
      const busy = now - idle;
      idle = now;
      if (busy < 0.05) break;
    }
    const left = 10_000 - (Date.now() - settledAt);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    const members = family(pid);
    figures = {
      hitMs: search.hit - search.opened,
      dialogMs: search.shown - search.opened,
      hitFromLoadMs: search.hit,
      readyFromLoadMs: search.ready,
      cpu,
      cpuIdle: idle,
      memory: members.reduce((sum, p) => sum + p.rssMiB, 0),
      byProcess: members
        .map((p) => `${processName(p)} ${p.rssMiB.toFixed(0)}`)
        .join(", "),
      cpuByProcess: cpuMembers
        .map((p) => `${processName(p)} ${p.cpu.toFixed(1)}`)
        .join(", "),
      processes: members.length,
      files: String(storageProcessFiles(pid)?.open ?? "unknown"),
      reconcile: mirror.seconds,
      summary: mirror.summary,
    };
  });
  return figures;
}

/**
 * The reconcile of a start of its own, watched from the start (the measured start above reads
 * it only after its search, so its figure cannot be lower than the search's).
 */
async function reconcileAtStart(home) {
  let figures;
  await withApp(home, async (_call, _run, session) => {
    figures = await startReconcile(session);
  });
  return figures;
}

/** Types into `CHANGED` notes with the mirror off, and changes as many other files. */
async function changeBothSides(home, vault, count) {
  const changed = Math.min(CHANGED, Math.floor(count / 2));
  storeFolder(home, null);
  await withApp(home, async (_call, _run, session) => {
    for (let n = 0; n < changed; n++) {
      const id = noteId(n);
      await session.execute(
        `const a = document.createElement('a'); a.href = '/notes/' + arguments[0];
				 document.body.append(a); a.click(); a.remove();`,
        [id],
      );
      // Loaded: the editor shows the note's own word.
      await waitFor("the note", () =>
        session.execute(
          `return location.pathname.endsWith(arguments[0]) &&
					   (document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? '').includes(arguments[1])`,
          [id, word(n)],
        ),
      );
      await session.execute(
        `const view = document.querySelector('.cm-content').cmTile.root.view;
				 view.dispatch({ changes: { from: view.state.doc.length, insert: '\\ntyped in the app' }, userEvent: 'input.type' });`,
      );
    }
    await new Promise((r) => setTimeout(r, 3_000));
  });
  for (let n = count - changed; n < count; n++)
    writeFileSync(fileOf(vault, n), noteFile(n, " edited outside"));
  storeFolder(home, vault);
  let seconds;
  await withApp(home, async (_call, _run, session) => {
    const mirror = await startReconcile(session);
    seconds = `${mirror.seconds.toFixed(2)} s (${mirror.summary})`;
  });
  return { changed, seconds };
}

/**
 * Seeds `count` notes into `home`, or puts back the home a run with SEEDED kept; returns the
 * vault's folder.
 */
async function seeded(home, count) {
  const kept = SEEDED && join(SEEDED, String(count));
  if (kept && existsSync(join(kept, "path"))) {
    const at = readFileSync(join(kept, "path"), "utf8");
    const fresh = home.home;
    home.remove();
    home.home = at;
    home.env = Object.fromEntries(
      Object.entries(home.env).map(([k, v]) => [
        k,
        v.startsWith(fresh) ? at + v.slice(fresh.length) : v,
      ]),
    );
    home.configDir = join(at, "config", "app.tavelo.desktop");
    home.remove = () => execFileSync("rm", ["-rf", at]);
    execFileSync("rm", ["-rf", at]);
    execFileSync("cp", ["-a", join(kept, "home"), at]);
    console.log(`${count} notes put back from ${kept}`);
    if (!existsSync(join(kept, "settled"))) {
      await settle(home, count);
      keep(home, kept);
    }
    return join(at, "vault");
  }
  const vault = join(home.home, "vault");
  mkdirSync(vault);
  const seedStart = Date.now();
  await seedVault(home, vault, count, SEED_CHUNK);
  console.log(
    `${count} notes seeded in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`,
  );
  await settle(home, count);
  if (kept) keep(home, kept);
  return vault;
}

/**
 * One start that reads back the notes whose stores were still closing as the seeding runs quit
 * (their summaries are read from the notes' own databases once, then trusted): what a person
 * who imported thousands of files meets once, not at every start.
 */
async function settle(home, count) {
  const started = Date.now();
  await measuredStart(home, count);
  console.log(
    `${count} notes settled in ${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
}

function keep(home, kept) {
  execFileSync("rm", ["-rf", kept]);
  mkdirSync(kept, { recursive: true });
  execFileSync("cp", ["-a", home.home, join(kept, "home")]);
  writeFileSync(join(kept, "path"), home.home);
  writeFileSync(join(kept, "settled"), "");
}

const rows = [];
for (const count of COUNTS) {
  const home = freshHome();
  try {
    const vault = await seeded(home, count);
    const figures = await measuredStart(home, count);
    const own = await reconcileAtStart(home);
    figures.settledReconcile = figures.reconcile;
    figures.reconcile = own.seconds;
    figures.summary = own.summary;
    const both = await changeBothSides(home, vault, count);
    rows.push({ count, ...figures, both });
    console.log(
      `  ${count} notes: first results ${figures.hitMs.toFixed(0)} ms after the search key ` +
        `(${figures.hitFromLoadMs.toFixed(0)} ms from the page's load; the dialog showed after ` +
        `${figures.dialogMs.toFixed(0)} ms), search ready ${figures.readyFromLoadMs.toFixed(0)} ms ` +
        `from the load; CPU ${figures.cpu.toFixed(1)} s to settled (${figures.cpuByProcess}), ` +
        `${figures.cpuIdle.toFixed(1)} s once idle; memory ${figures.memory.toFixed(0)} MiB ` +
        `(${figures.processes} processes: ${figures.byProcess}); storage process ${figures.files} open files; ` +
        `reconcile in step ${figures.reconcile.toFixed(2)} s (${figures.summary}; read after the search ` +
        `${figures.settledReconcile.toFixed(2)} s); with ${both.changed} changed ` +
        `on each side ${both.seconds}`,
    );
  } finally {
    home.remove();
  }
}

const base = rows[0];
console.log();
console.log(`Many notes, side by side (ratios against ${base?.count} notes):`);
console.log(
  `${"notes".padStart(7)}${"memory MiB".padStart(12)}${"x".padStart(6)}${"files".padStart(8)}` +
    `${"CPU s".padStart(8)}${"x".padStart(6)}${"idle CPU s".padStart(12)}${"x".padStart(6)}` +
    `${"hit ms".padStart(8)}${"in step s".padStart(11)}${"changed s".padStart(11)}`,
);
for (const row of rows) {
  console.log(
    `${String(row.count).padStart(7)}${row.memory.toFixed(0).padStart(12)}` +
      `${(row.memory / base.memory).toFixed(2).padStart(6)}${row.files.padStart(8)}` +
      `${row.cpu.toFixed(1).padStart(8)}${(row.cpu / base.cpu).toFixed(2).padStart(6)}` +
      `${row.cpuIdle.toFixed(1).padStart(12)}${(row.cpuIdle / base.cpuIdle).toFixed(2).padStart(6)}` +
      `${row.hitMs.toFixed(0).padStart(8)}${row.reconcile.toFixed(2).padStart(11)}` +
      `${row.both.seconds.split(" ")[0].padStart(11)}`,
  );
}
