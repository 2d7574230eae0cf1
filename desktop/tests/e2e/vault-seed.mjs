// Many notes for a test or a bench of the real shell, written through the client's own store:
// a vault of note files (about 2 kB of Markdown each, every one with a word of its own) that
// the mirror takes in as notes, at most `chunk` new ones per run of the app, as WebKit keeps
// every browser database it opened in a run open and runs out of files at about 6,600.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitFor, withApp } from './harness.mjs';

export const noteId = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
export const noteWord = (n) => `uniqueword${n}`;
const MIRROR_TEXT = `document.querySelector('.mirror .status')?.textContent ?? ''`;
const RECONCILE_LIMIT_MS = 3_600_000;
// Every summary of a reconcile (what it added, picked up and saved, or all up to date) or its failure.
const reconciled = (text) => /folder|up to date|edits to|Couldn/.test(text) && text;

/** A note file with the frontmatter the mirror writes, holding its own word. */
export function noteFile(n, extra = '') {
  let text = `---\nid: ${noteId(n)}\ncreated: 2026-01-01T00:00:00.000Z\n---\n# Note ${n}\n\n${noteWord(n)}${extra}\n\n`;
  while (text.length < 2000) text += 'Some words of a note that is long enough to look like one. ';
  return text;
}

export const noteFilePath = (vault, n) => join(vault, n % 10 === 0 ? `folder-${n % 7}` : '', `note-${n}.md`);

export function writeNoteFiles(vault, from, to) {
  for (let n = from; n < to; n++) {
    mkdirSync(join(vault, `folder-${n % 7}`), { recursive: true });
    writeFileSync(noteFilePath(vault, n), noteFile(n));
  }
}

/** The settings file, mirroring into `vault` (none: mirroring off); its other settings kept. */
export function storeMirrorFolder(home, vault) {
  mkdirSync(home.configDir, { recursive: true });
  const file = join(home.configDir, 'tavelo.json');
  const settings = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
  if (vault) settings['tavelo:mirror-folder'] = vault;
  else delete settings['tavelo:mirror-folder'];
  writeFileSync(file, JSON.stringify(settings));
}

/**
 * The reconcile of a start: seconds from the page's load to its summary, and the summary. A
 * start page without the Local files controls (a note's page) goes to the settings within the
 * page, which join the reconcile under way.
 */
export async function startReconcile(session) {
  await session.execute(
    `if (!document.querySelector('.mirror')) {
       const a = document.createElement('a'); a.href = '/settings';
       document.body.append(a); a.click(); a.remove();
     }`,
  );
  const [summary, ms] = await waitFor(
    "the start page's reconcile",
    async () => {
      const [text, at] = await session.execute(`return [${MIRROR_TEXT}, performance.now()]`);
      return reconciled(text) && [text, at];
    },
    RECONCILE_LIMIT_MS,
  );
  return { seconds: ms / 1000, summary };
}

/** The reconcile that the settings page's Local files controls run (or join) as they open. */
export async function settingsReconcile(session) {
  const start = Date.now();
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
  const summary = await waitFor(
    'the reconcile',
    async () => reconciled(await session.execute(`return ${MIRROR_TEXT}`)),
    RECONCILE_LIMIT_MS,
  );
  return { seconds: (Date.now() - start) / 1000, summary };
}

/** `count` notes in `vault`, taken in over as many runs of the app as `chunk` asks for. */
export async function seedVault(home, vault, count, chunk = 2000) {
  storeMirrorFolder(home, vault);
  for (let from = 0; from < count; from += chunk) {
    writeNoteFiles(vault, from, Math.min(count, from + chunk));
    await withApp(home, async (_call, _run, session) => {
      await settingsReconcile(session);
      // What the page stores behind the reconcile (the index, the notes) settles.
      await new Promise((r) => setTimeout(r, 5_000));
    });
  }
}

/**
 * The open files of the web view's storage process (WebKit's network process, a child of the
 * shell `pid`) and its limit; null when it is not found. It keeps a browser database's files
 * open after its last connection closed, three per database.
 */
export function storageProcessFiles(pid) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) !== pid) continue;
      if (!readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('WebKitNetworkProcess')) continue;
      const limit = /Max open files\s+(\d+)/.exec(readFileSync(`/proc/${name}/limits`, 'utf8'));
      return { open: readdirSync(`/proc/${name}/fd`).length, limit: Number(limit?.[1] ?? Infinity) };
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return null;
}
