// A start on many notes (TAVELO_MANY_NOTES, 300 by default so that `make test` stays quick;
// `make test-many` runs it on 7,000, more than WebKit can open databases for in one run, seeded
// over several runs): the search finds every note by its own word, the mirror finds every note
// in step with its file, and any note opens with its text.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { findApp, freshHome, root, waitFor, withApp } from './harness.mjs';
import { noteFile, noteFilePath, noteId, noteWord, seedVault, settingsReconcile, storageProcessFiles } from './vault-seed.mjs';

const NOTES = Number(process.env.TAVELO_MANY_NOTES ?? 300);
const shots = join(root, 'artifacts/search');
const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;

// In the page (each script has 30 s): the search dialog opened and its index built, then each
// note's word typed into it in turn, a range of notes at a time; the notes whose hit did not show.
const DIALOG = `
  const input = () => document.querySelector('dialog[aria-label="Search notes"] input');
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const type = async (text) => {
    input().value = text;
    input().dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
  };`;
const OPEN_SEARCH = `${DIALOG}
  if (!input()) {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
  }
  (async () => {
    while (!input()) await settle();
    // Once the dialog says that a word of no note matches nothing, the index is built.
    await type('zzqqnowordofanynote');
    const built = () => /No notes match/.test(document.querySelector('dialog .status')?.textContent ?? '');
    const until = Date.now() + 20_000;
    while (!built() && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 100));
    done(built());
  })();`;
const SEARCH_NOTES = `${DIALOG}
  const [from, to, shown] = arguments;
  (async () => {
    const missed = [];
    for (let n = from; n < to; n++) {
      const id = '00000000-0000-4000-8000-' + String(n).padStart(12, '0');
      await type('uniqueword' + n);
      // The hits come from the shell's index a moment after the key.
      const hit = () => document.querySelector('#search-results a[href$="' + id + '"]');
      const until = Date.now() + 2_000;
      while (!hit() && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 5));
      if (!hit()) missed.push(n);
    }
    // Left on a word of a note, for the screenshot.
    await type(shown);
    done(missed);
  })();`;
const RANGE = 400;
// The notes whose file the mirror knows to be in step with them, as the page stored that.
const AGREED_COUNT = `
  const open = indexedDB.open('tavelo:mirror-bases');
  open.onerror = () => done(-1);
  open.onsuccess = () => {
    const count = open.result.transaction('agreed').objectStore('agreed').count();
    count.onsuccess = () => {
      open.result.close();
      done(count.result);
    };
  };`;

/** The notes the search dialog does not find by their own word. */
async function unsearchable(run, count) {
  await waitFor('the search index', () => run(OPEN_SEARCH), 600_000);
  const missed = [];
  for (let from = 0; from < count; from += RANGE) {
    missed.push(...(await run(SEARCH_NOTES, [from, Math.min(count, from + RANGE), noteWord(count - 1)])));
  }
  await new Promise((resolve) => setTimeout(resolve, 300));
  return missed;
}

test(`a start on ${NOTES} notes searches and mirrors every note, and any note opens`, { timeout: 4 * 3_600_000 }, async () => {
  const home = freshHome();
  const vault = join(home.home, 'vault');
  mkdirSync(vault);
  try {
    await seedVault(home, vault, NOTES);
    await withApp(home, async (_call, run, session) => {
      const pid = findApp(home.home);
      // Every file taken in when seeding (and the welcome note's, written by the mirror), and the
      // note it became, are known to be in step: the starts from here read neither.
      const agreed = await run(AGREED_COUNT);
      assert.equal(agreed, NOTES + 1, 'notes agreed with their files after the seeding runs');
      const { summary } = await settingsReconcile(session);
      // Every file was in step with its note: nothing taken in, nothing written back.
      assert.match(summary, /up to date/i, summary);
      // The sidebar holds a few screens of rows, and the rest come in as it scrolls to them: every
      // note (the welcome note of the first start too) stands at the top level of the tree.
      const rows = `return document.querySelectorAll('#app-sidebar .note-tree .row').length`;
      const topLevel = NOTES + 1;
      const shownFirst = await waitFor('the sidebar rows', async () => (await session.execute(rows)) || false);
      assert.ok(shownFirst < Math.min(topLevel, 200), `the sidebar showed ${shownFirst} rows at first`);
      await waitFor('every row, scrolled to', async () => {
        const more = await session.execute(`
          const block = document.querySelector('#app-sidebar .more-rows');
          let scroller = block?.parentElement;
          while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
          if (scroller) scroller.scrollTop = scroller.scrollHeight;
          return Boolean(block);`);
        return !more;
      }, 30_000);
      assert.equal(await session.execute(rows), topLevel, 'every top-level row once scrolled to');
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'many-notes-tree.png'), await session.screenshot());
      const missed = await unsearchable(run, NOTES);
      writeFileSync(join(shots, 'many-notes-search.png'), await session.screenshot());
      await session.execute(`document.querySelector('dialog[aria-label="Search notes"]').close()`);
      assert.deepEqual(missed, [], `notes the search did not find: ${missed.slice(0, 20).join(', ')}`);
      for (const [n, file] of [0, 1, Math.floor(NOTES / 2), NOTES - 1].map((n) => [n, noteFilePath(vault, n)])) {
        assert.equal(readFileSync(file, 'utf8'), noteFile(n), `the file of note ${n} is as it was`);
      }

      // Notes of the first and of the last seeding run open with their text.
      for (const n of [0, 1234 % NOTES, NOTES - 2, NOTES - 1]) {
        await session.execute(
          `const a = document.createElement('a'); a.href = '/notes/' + arguments[0];
           document.body.append(a); a.click(); a.remove();`,
          [noteId(n)],
        );
        const text = await waitFor(`note ${n} in its editor`, async () => {
          const shown = await session.execute(EDITOR_TEXT);
          return shown?.includes(noteWord(n)) && shown;
        }, 30_000);
        assert.ok(text.startsWith(`# Note ${n}\n`), `note ${n} opened with its text`);
      }
      const files = storageProcessFiles(pid);
      assert.ok(files && files.open < files.limit / 2, `the storage process holds ${files?.open} of ${files?.limit} files`);
      console.log(`storage process after the start and four notes opened: ${files?.open} open files`);
    });
  } finally {
    home.remove();
  }
});
