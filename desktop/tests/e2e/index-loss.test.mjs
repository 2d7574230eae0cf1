// Many changes of the note index in one go (as the vault mirror's first reconcile makes, one
// record per imported file), and then the page or the app goes away at once: a page load, or
// Ctrl+Q. Every record must be there in the next page, or in the next run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findApp, freshHome, isRunning, pressCtrl, waitFor, withApp } from './harness.mjs';

const FOLDERS = 300;

// The ids in the stored records of the index, counted through a connection of this script's
// own: a yjs update holds its map keys as plain text.
const STORED_IDS = `
  const open = indexedDB.open('tavelo:index');
  open.onerror = () => done({ error: String(open.error) });
  open.onsuccess = () => {
    const db = open.result;
    const request = db.transaction('updates', 'readonly').objectStore('updates').getAll();
    request.onerror = () => done({ error: String(request.error) });
    request.onsuccess = () => {
      db.close();
      const ids = new Set();
      for (const record of request.result) {
        const text = new TextDecoder('latin1').decode(record);
        for (const m of text.matchAll(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g)) ids.add(m[0]);
      }
      done({ ids: ids.size });
    };
  };
`;

const TREE_LOADED = `
  const t = document.querySelector('.note-tree.page');
  return Boolean(t && !t.textContent.includes('Loading notes'));
`;

const MAKE_FOLDERS = (then) => `
  const button = [...document.querySelectorAll('.note-tree.page .tree-header button')]
    .find((b) => b.textContent.trim() === 'New folder');
  for (let i = 0; i < ${FOLDERS}; i++) button.click();
  ${then}
`;

async function openNotes(session) {
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes' });
  await waitFor('the notes page', () =>
    session.execute(`return location.pathname === '/notes' && document.readyState === 'complete'`),
  );
  await waitFor('the tree', () => session.execute(TREE_LOADED));
}

async function storedIds(run) {
  const result = await run(STORED_IDS);
  assert.equal(result.error, undefined, result.error);
  return result.ids;
}

test('index changes made just before a page load are all stored', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, run, session) => {
      await openNotes(session);
      const before = await storedIds(run);
      // The old page stays in place for a while after reload() under load: its mark tells the
      // two apart, so the count is never read from the page that is going away.
      await session.execute(MAKE_FOLDERS('window.tavelo_old_page = true; location.reload();'));
      await waitFor('the page to load again', () =>
        session
          .execute(`return !window.tavelo_old_page && document.readyState === 'complete'`)
          .catch(() => false),
      );
      await waitFor('the tree', () => session.execute(TREE_LOADED));
      const after = await storedIds(run);
      assert.ok(after >= before + FOLDERS, `${after - before} of ${FOLDERS} folders stored`);
    });
  } finally {
    home.remove();
  }
});

test('index changes made just before Ctrl+Q are all there in the next run', async () => {
  const home = freshHome();
  try {
    let before = 0;
    await withApp(home, async (_call, run, session) => {
      await openNotes(session);
      before = await storedIds(run);
      await session.execute(MAKE_FOLDERS(''));
      const pid = findApp(home.home);
      pressCtrl(pid, 'q');
      await waitFor('the app to end', () => !isRunning(pid), 20000);
    });
    await withApp(home, async (_call, run, session) => {
      await openNotes(session);
      const after = await storedIds(run);
      assert.ok(after >= before + FOLDERS, `${after - before} of ${FOLDERS} folders stored`);
    });
  } finally {
    home.remove();
  }
});
