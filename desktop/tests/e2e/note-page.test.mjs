// The note page in the real shell: a note typed on the real keyboard is there again after a
// restart, a screenshot of a note rendered in the preview, a note whose stored text the web
// view cannot read, which says so instead of showing an empty editor, and notes of an earlier
// version (a database each), which are moved to the shared databases and open as before.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

import { PUT_RECORD, findApp, freshHome, pointer, root, typeText, waitFor, withApp } from './harness.mjs';

const shots = join(root, 'artifacts/note-page');

const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;

const RENDERED = [
  '# Trip planning',
  '',
  '## Packing',
  '',
  '- [x] passport',
  '- [ ] charger',
  '',
  '```js',
  'const days = 4;',
  'console.log(`${days} days`);',
  '```',
  '',
  '| City | Nights |',
  '|------|-------:|',
  '| Oslo | 2 |',
  '| Bergen | 2 |',
  '',
  'Some **bold**, ==marked== and `code` text.',
  '',
].join('\n');

test('a note typed on the keyboard is there after a restart; its preview renders', async () => {
  const home = freshHome();
  try {
    let url;
    const typed = '# Packing list\nsocks and a hat';
    await withApp(home, async (_call, _run, session) => {
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      url = await waitFor('the new note', async () => {
        const now = await session.url();
        return /\/notes\/[0-9a-f-]{36}$/.test(now) && now;
      });
      await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
      const pid = findApp(home.home);
      // Without a window manager the window takes the keyboard only once it is clicked.
      pointer.click(pid, 700, 300);
      typeText(pid, typed);
      await waitFor('the typed text', async () => (await session.execute(EDITOR_TEXT)) === typed);
      await waitFor('the title', async () => (await session.cmd('GET', '/title')) === 'Packing list – Tavelo');
      // The note's updates reach the web view's database right after each change.
      await new Promise((r) => setTimeout(r, 1000));
    });

    await withApp(home, async (_call, _run, session) => {
      await session.cmd('POST', '/url', { url });
      await waitFor('the stored text', async () => (await session.execute(EDITOR_TEXT)) === typed);
      assert.match(
        await session.execute(`return document.querySelector('#app-sidebar').textContent`),
        /Packing list/,
      );

      // A richer note for the screenshot, in the preview.
      await session.execute(
        `const { view } = document.querySelector('.cm-content').cmTile.root;
         view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, userEvent: 'input.paste' });`,
        [RENDERED],
      );
      await session.execute(`document.querySelector('[aria-label="Preview"]').click()`);
      await waitFor('the preview', () =>
        session.execute(`return document.querySelectorAll('.preview table, .preview pre, .preview input[type=checkbox]').length >= 4`),
      );
      await new Promise((r) => setTimeout(r, 500));
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'desktop-preview.png'), await session.screenshot());
    });
  } finally {
    home.remove();
  }
});

test('a note whose stored text cannot be read says so instead of showing an empty editor', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, run, session) => {
      const id = 'c0ffee00-0000-4000-8000-00000000beef';
      // Its database (of an earlier version: one per note) holds one record that no document
      // can take.
      const stored = await run(
        `${PUT_RECORD}
         put('tavelo:note:' + arguments[0], [1, 2, 3, 250]).then(() => done(true), (e) => done(String(e)));`,
        [id],
      );
      assert.equal(stored, true);
      await session.cmd('POST', '/url', { url: `tavelo://localhost/notes/${id}` });
      const notice = await waitFor('the notice', () =>
        session.execute(`return document.querySelector('.surface [role="alert"]')?.textContent.trim() ?? null`),
      );
      assert.match(notice, /^This note could not be read from this device’s storage\./);
      assert.equal(await session.execute(EDITOR_TEXT), null);
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'desktop-unreadable-note.png'), await session.screenshot());
    });
  } finally {
    home.remove();
  }
});

test('notes an earlier version kept in a database each move to the shared ones and open as before', async () => {
  const home = freshHome();
  const Y = createRequire(join(root, 'web/package.json'))('yjs');
  const notes = [1, 2, 3].map((n) => ({ id: `0ddba11${n}-0000-4000-8000-00000000000${n}`, text: `Written before the move, note ${n}.` }));
  const index = new Y.Doc();
  const at = new Date().toISOString();
  for (const [n, { id }] of notes.entries()) {
    index.getMap('notes').set(id, { id, title: `Earlier ${n + 1}`, createdAt: at, updatedAt: at });
  }
  const updates = notes.map(({ text }) => {
    const doc = new Y.Doc();
    doc.getText('content').insert(0, text);
    return Array.from(Y.encodeStateAsUpdate(doc));
  });
  const names = `(async () => done((await indexedDB.databases()).map((d) => d.name)))();`;
  try {
    await withApp(home, async (_call, run, session) => {
      const stored = await run(
        `const [ids, updates, indexUpdate] = arguments;
         ${PUT_RECORD}
         Promise.all(ids.map((id, i) => put('tavelo:note:' + id, updates[i])))
           .then(() => put('tavelo:index', indexUpdate))
           .then(() => done(true), (e) => done(String(e)));`,
        [notes.map(({ id }) => id), updates, Array.from(Y.encodeStateAsUpdate(index))],
      );
      assert.equal(stored, true);
      // A new page, as the next start after an update: the first note is opened at once (its
      // store moves it), the others are moved in the background.
      await session.cmd('POST', '/url', { url: `tavelo://localhost/notes/${notes[0].id}` });
      await waitFor('the first note', () => session.execute(`return document.body.innerText.includes(${JSON.stringify(notes[0].text)})`));
      await waitFor('every earlier database gone', async () => !(await run(names)).some((name) => name.startsWith('tavelo:note:')), 30000);
      assert.ok((await run(names)).some((name) => name.startsWith('tavelo:notes:')));
      for (const { id, text } of notes) {
        await session.cmd('POST', '/url', { url: `tavelo://localhost/notes/${id}` });
        await waitFor(`note ${id}`, () => session.execute(`return document.body.innerText.includes(${JSON.stringify(text)})`));
      }
    });
  } finally {
    home.remove();
  }
});
