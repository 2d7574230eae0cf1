import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { artifacts, freshHome, withApp } from './harness.mjs';

// Page helpers for the scripts below: wait for a condition, find a tree row by its label.
const HELPERS = `
  const until = async (what, check) => {
    for (let i = 0; i < 400; i++) {
      const value = check();
      if (value) return value;
      await new Promise((r) => setTimeout(r, 50));
    }
    const tree = document.querySelector('.note-tree.page');
    throw new Error('timed out waiting for ' + what + ' on ' + location.pathname + ': ' + tree?.textContent.slice(0, 80));
  };
  const pageTree = () => document.querySelector('.note-tree.page');
  const folderRow = (name) => [...pageTree().querySelectorAll('.row')]
    .find((row) => row.querySelector('.name')?.textContent.trim() === name);
  const menuItem = (label) => [...document.querySelectorAll('[role="menuitem"]')]
    .find((item) => item.textContent.trim() === label);
  // A link click, which the client's router takes in the same page, as a user gets there.
  const openNotes = async () => {
    await until('the app', () => document.querySelector('#app-sidebar'));
    const link = document.createElement('a');
    link.href = '/notes';
    document.body.append(link);
    link.click();
    link.remove();
    await until('the notes page', () => location.pathname === '/notes');
  };
  const treeLoaded = () => until('the tree', () => pageTree() && !pageTree().textContent.includes('Loading notes'));
`;

// Through the page's own controls: a folder named in its rename field, pinned, with a note in it.
const MAKE_TREE = `${HELPERS}
  const [name] = arguments;
  (async () => {
    await openNotes();
    await treeLoaded();
    [...pageTree().querySelectorAll('.tree-header button')]
      .find((b) => b.textContent.trim() === 'New folder').click();
    const input = await until('the rename field', () => document.querySelector('input[aria-label="Folder name"]'));
    input.value = name;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const row = await until('the folder', () => folderRow(name));
    row.querySelector('[aria-label="Folder actions"]').click();
    (await until('the menu', () => menuItem('Pin'))).click();
    await until('the pin', () => folderRow(name).querySelector('[aria-label="Unpin folder"]'));
    folderRow(name).querySelector('[aria-label="Folder actions"]').click();
    (await until('the menu', () => menuItem('New note'))).click();
    await until('the note page', () => /^\\/notes\\/[0-9a-f-]{36}$/.test(location.pathname));
    done(location.pathname.split('/').pop());
  })().catch((e) => done({ error: String(e) }));
`;

// Waits until the stored index holds at least this many records, so quitting loses nothing.
const STORED = `
  const [atLeast] = arguments;
  const count = () => new Promise((resolve, reject) => {
    const open = indexedDB.open('tavelo:index');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const request = db.transaction('updates').objectStore('updates').count();
      request.onsuccess = () => { db.close(); resolve(request.result); };
      request.onerror = () => { db.close(); reject(request.error); };
    };
  });
  (async () => {
    for (let i = 0; i < 100; i++) {
      const n = await count();
      if (n >= atLeast) return done(n);
      await new Promise((r) => setTimeout(r, 50));
    }
    done({ error: 'the index was not stored' });
  })().catch((e) => done({ error: String(e) }));
`;

const READ_TREE = `${HELPERS}
  const [name] = arguments;
  (async () => {
    await openNotes();
    await treeLoaded();
    const row = await until('the folder', () => folderRow(name));
    const item = row.parentElement;
    done({
      pinned: Boolean(row.querySelector('[aria-label="Unpin folder"]')),
      expanded: item.getAttribute('aria-expanded'),
      notes: [...item.querySelectorAll(':scope > ul > li a')].map((a) => [a.textContent.trim(), a.getAttribute('href')]),
    });
  })().catch((e) => done({ error: String(e) }));
`;

test('the note tree made in the shell is there again after a restart', async () => {
  const home = freshHome();
  try {
    let noteId;
    await withApp(home, async (_call, run) => {
      noteId = await run(MAKE_TREE, ['Kept folder']);
      assert.equal(typeof noteId, 'string', JSON.stringify(noteId));
      // Folder, its name, its pin, the opened folder and the note with its placement.
      const stored = await run(STORED, [5]);
      assert.equal(typeof stored, 'number', JSON.stringify(stored));
    });

    await withApp(home, async (_call, run, session) => {
      assert.deepEqual(await run(READ_TREE, ['Kept folder']), {
        pinned: true,
        expanded: 'true',
        notes: [['Untitled', `/notes/${noteId}`]],
      });
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, 'note-tree.png'), await session.screenshot());
    });
  } finally {
    home.remove();
  }
});
