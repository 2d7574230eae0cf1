// Scrolled views repaint in the real shell (here without a GPU): the settings page, a note's
// preview and the Assist panel are scrolled with the real wheel and keys, and the window's
// pixels over the scrolled content must change with the scroll position, also once the page
// has been on screen for a while. Content that stayed as it was would leave clicks landing on
// controls the user cannot see.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { execFileSync } from 'node:child_process';

import { findApp, freshHome, pointer, pressKey, root, waitFor, windowPixels, withApp } from './harness.mjs';

const shots = join(root, 'artifacts/repaint');

const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;

/** The window's pixels over a box of the page (CSS pixels, as the window's are at zoom 1), as one text. */
async function pixelsOver(session, pid, selector) {
  const box = await session.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     // Clear of the sticky header above and the scroll bar at the right.
     return { x: Math.ceil(r.left) + 8, y: Math.max(Math.ceil(r.top), 60) + 8, w: Math.min(Math.floor(r.width) - 40, 480), h: Math.floor(r.bottom) - Math.max(Math.ceil(r.top), 60) - 16 };`,
    [selector],
  );
  return windowPixels(pid, box.x, box.y, box.w, box.h)
    .map((row) => row.map((p) => p.join(',')).join(' '))
    .join('\n');
}

const scrollTop = (session, selector) => session.execute(`return document.querySelector(arguments[0]).scrollTop`, [selector]);

/** Scrolls `selector` by `act` and waits until it holds still; returns its new scroll position. */
async function scrolled(session, selector, act, what) {
  const before = await scrollTop(session, selector);
  act();
  let last = before;
  const settled = await waitFor(`${selector} to scroll by ${what}`, async () => {
    const now = await scrollTop(session, selector);
    const still = now !== before && now === last;
    last = now;
    if (!still) await new Promise((r) => setTimeout(r, 250));
    return still && { now };
  });
  return settled.now;
}

/**
 * Scrolls `selector` down with the wheel and back up with Page Up, right away and once the page
 * has been shown a while: down, the pixels over it are no longer those of the top; back at the
 * top, they are those of the top again.
 */
async function checkRepaints(session, pid, selector, where, shot) {
  // The wheel and the keys scroll the box under the pointer and the box last clicked: a press
  // on its blank edge, clear of its controls.
  const edge = await session.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + 6), y: Math.round(Math.max(r.top, 60) + 6) };`,
    [selector],
  );
  pointer.click(pid, edge.x, edge.y);
  assert.equal(await scrollTop(session, selector), 0);
  // Settled: nothing of the view is still being drawn for another reason.
  const top = await waitFor(`${where} to hold still`, async () => {
    const a = await pixelsOver(session, pid, selector);
    await new Promise((r) => setTimeout(r, 400));
    return a === (await pixelsOver(session, pid, selector)) && a;
  });
  for (const pause of [0, 5000]) {
    if (pause) await new Promise((r) => setTimeout(r, pause));
    const down = await scrolled(session, selector, () => pointer.scroll(pid, edge.x, edge.y, 5), 'the wheel');
    assert.ok(down > 0);
    // The frame of the new position may be a moment behind the position itself.
    await waitFor(`${where} repainted after a wheel scroll`, async () => (await pixelsOver(session, pid, selector)) !== top);
    if (shot && pause === 0) {
      // What the screen shows, not a fresh rendering of the page.
      mkdirSync(shots, { recursive: true });
      execFileSync('import', ['-window', 'root', join(shots, shot)]);
    }
    assert.equal(await scrolled(session, selector, () => pressKey(pid, 'Prior'), 'Page Up'), 0);
    await waitFor(`${where} repainted after Page Up`, async () => (await pixelsOver(session, pid, selector)) === top);
  }
}

test('the settings page, a note preview and the Assist panel repaint when scrolled', async () => {
  const home = freshHome();
  // A provider set up, so the Assist panel shows its list of conversations.
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(
    join(home.configDir, 'tavelo.json'),
    JSON.stringify({
      'tavelo:assist:settings:local': {
        provider: 'compatible',
        baseUrl: 'http://127.0.0.1:9/v1',
        model: 'local-model',
        summariseAction: 'cursor',
        writeAction: 'cursor',
        contextBudget: 4000,
        privacyAcknowledged: true,
      },
    }),
  );
  try {
    await withApp(home, async (_call, _run, session) => {
      const pid = findApp(home.home);

      await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
      await waitFor('the settings page', () => session.execute(`return Boolean(document.querySelector('a[href^="mailto:"]'))`));
      await checkRepaints(session, pid, '.page-pane', 'the settings page', 'settings-scrolled.png');

      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
      const long = Array.from({ length: 60 }, (_, i) => `## Part ${i + 1}\n\nLine ${i + 1} of a long note.\n`).join('\n');
      await session.execute(
        `const { view } = document.querySelector('.cm-content').cmTile.root;
         view.dispatch({ changes: { from: 0, insert: arguments[0] }, userEvent: 'input.paste' });`,
        [long],
      );
      await session.execute(`document.querySelector('[aria-label="Preview"]').click()`);
      await waitFor('the long preview', () =>
        session.execute(`const p = document.querySelector('.preview'); return p && p.scrollHeight > 3 * p.clientHeight`),
      );
      await checkRepaints(session, pid, '.preview', 'the note preview', 'preview-scrolled.png');

      await session.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Assist').click()`);
      await waitFor('the Assist panel', () => session.execute(`return Boolean(document.querySelector('.assist-panel .list'))`));
      // Many conversations' worth of lines in the panel's scrolling list.
      await session.execute(
        `const body = document.querySelector('.assist-panel .list');
         for (let i = 1; i <= 80; i++) {
           const line = document.createElement('p');
           line.textContent = 'Conversation ' + i + ' of many';
           body.append(line);
         }`,
      );
      await waitFor('the long panel', () =>
        session.execute(`const b = document.querySelector('.assist-panel .list'); return b.scrollHeight > 3 * b.clientHeight`),
      );
      await checkRepaints(session, pid, '.assist-panel .list', 'the Assist panel');
    });
  } finally {
    home.remove();
  }
});
