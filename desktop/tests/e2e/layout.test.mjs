// What the note page shows at the narrowest, a middle and a wide window, in the real shell: with
// the raw editor and the preview scrolled, the Share button hovered and its dialog open, and the
// Assist panel open, no control covers the text or another control. The test measures the boxes
// on screen (the text's own line boxes, not the elements around it) and keeps a screenshot of
// each state in artifacts/layout/.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome, root, waitFor, withApp } from './harness.mjs';

const shots = join(root, 'artifacts/layout');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const WIDTHS = [600, 960, 1400];
const HEIGHT = 720;

const NOTE = [
  '# Trip to Lyon',
  '',
  ...Array.from({ length: 40 }, (_, i) => [
    `## Day ${i + 1}`,
    '',
    `Walk from the station to the old town, lunch by the river and a long look at the murals on day ${i + 1}.`,
    '',
  ]).flat(),
].join('\n');

// In the page: the boxes of the controls that float or sit on top, and of the text on screen.
const MEASURE = `
  const visible = (r) => r.width > 0 && r.height > 0;
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const controls = [];
  for (const [name, selector] of arguments[0]) {
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (visible(r) && getComputedStyle(el).visibility !== 'hidden') controls.push({ name, ...box(r) });
    }
  }
  // Text as drawn: each line box of each text node, kept only where its scrolling pane shows it.
  const texts = [];
  for (const [name, selector, paneSelector] of arguments[1]) {
    const pane = paneSelector ? document.querySelector(paneSelector)?.getBoundingClientRect() : null;
    for (const el of document.querySelectorAll(selector)) {
      if (getComputedStyle(el).opacity === '0') continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.nodeValue.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (!visible(r)) continue;
          if (pane && (r.bottom <= pane.top || r.top >= pane.bottom)) continue;
          texts.push({ name, text: node.nodeValue.slice(0, 24), ...box(r) });
        }
      }
    }
  }
  return { controls, texts, width: innerWidth, height: innerHeight };`;

const TOOLBAR = [
  ['mode toggle', '.mode-toggle'],
  ['assist button', '.toolbar button.btn[aria-pressed]'],
  ['export button', '.toolbar button.btn:nth-last-child(2)'],
  ['window close', 'button[aria-label="Close window"]'],
  ['sidebar toggle', 'button[aria-controls="app-sidebar"]'],
];

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

/** Every pair of a control and text, or of two controls, whose boxes cross. */
function collisions({ controls, texts }) {
  const found = [];
  for (const [i, a] of controls.entries()) {
    for (const t of texts) if (overlaps(a, t)) found.push(`${a.name} covers "${t.text}" (${t.name})`);
    for (const b of controls.slice(i + 1)) if (a.name !== b.name && overlaps(a, b)) found.push(`${a.name} meets ${b.name}`);
  }
  return found;
}

async function element(session, selector) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
  return found[ELEMENT];
}

async function click(session, selector) {
  await session.cmd('POST', `/element/${await element(session, selector)}/click`, {});
}

async function hover(session, selector) {
  const origin = { [ELEMENT]: await element(session, selector) };
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin, x: 0, y: 0 }] }],
  });
}

async function settleFrames(session) {
  await session.cmd('POST', '/execute/async', {
    script: `const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));`,
    args: [],
  });
}

test('no control covers the text or another control, from the narrowest window up', async () => {
  mkdirSync(shots, { recursive: true });
  const home = freshHome();
  await withApp(home, async (_call, _run, session) => {
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
    await waitFor('the editor', () => session.execute(`return Boolean(document.querySelector('.cm-content')?.cmTile)`));
    await session.execute(
      `const view = document.querySelector('.cm-content').cmTile.root.view;
       view.dispatch({ changes: { from: 0, insert: arguments[0] } });`,
      [NOTE],
    );
    await waitFor('the title', async () => (await session.title()) === 'Trip to Lyon – Tavelo');

    for (const width of WIDTHS) {
      await session.cmd('POST', '/window/rect', { width, height: HEIGHT });
      await waitFor(`a window ${width} px wide`, async () => (await session.execute('return innerWidth')) === width);
      const check = async (state, controls, texts) => {
        await settleFrames(session);
        writeFileSync(join(shots, `${state}-${width}.png`), await session.screenshot());
        const measured = await session.execute(MEASURE, [controls, texts]);
        if (texts.length > 0) assert.ok(measured.texts.length > 0, `${state} at ${width} px shows text`);
        assert.deepEqual(collisions(measured), [], `${state} at ${width} px`);
        return measured;
      };

      // The raw editor, scrolled: the lines pass under nothing.
      if (!(await session.execute(`return Boolean(document.querySelector('.cm-content'))`))) {
        await click(session, 'button[aria-label="Raw"]');
        await waitFor('the raw editor', () => session.execute(`return Boolean(document.querySelector('.cm-content'))`));
      }
      await session.execute(`document.querySelector('.cm-scroller').scrollTop = 600`);
      await check('raw-scrolled', [...TOOLBAR, ['share button', '.toolbar button.btn:last-child']], [
        ['raw text', '.cm-line', '.cm-scroller'],
      ]);

      // The preview, scrolled far enough for its compact title to show.
      await click(session, 'button[aria-label="Preview"]');
      await waitFor('the preview', () => session.execute(`return Boolean(document.querySelector('.preview article h2'))`));
      await session.execute(`const pane = document.querySelector('.preview'); pane.scrollTop = 600; pane.dispatchEvent(new Event('scroll'));`);
      await waitFor('the compact title', () => session.execute(`return document.querySelector('.title-bar.visible') !== null`));
      await waitFor('the compact title to settle', () =>
        session.execute(`return getComputedStyle(document.querySelector('.title-bar')).opacity === '1'`),
      );
      await check('preview-scrolled', [...TOOLBAR, ['share button', '.toolbar button.btn:last-child']], [
        ['compact title', '.title-bar .title'],
        ['preview text', '.preview article', '.preview'],
      ]);

      // The Share button's tip, then its dialog: the tip (which, as tips do, may lie over the
      // text for a moment) stays inside the window, clear of the other controls, and goes when
      // the dialog comes.
      await hover(session, '.toolbar button.btn:last-child');
      await waitFor('the Share tip', () => session.execute(`return document.querySelector('[role="tooltip"]') !== null`));
      const hovered = await check('share-hovered', [...TOOLBAR, ['share tip', '[role="tooltip"]']], []);
      const tip = hovered.controls.find((c) => c.name === 'share tip');
      assert.equal(await session.execute(`return document.querySelector('[role="tooltip"]').textContent`), 'Share this note');
      assert.ok(tip.left >= 0 && tip.right <= width && tip.top >= 0 && tip.bottom <= HEIGHT, `the tip inside the window at ${width} px`);
      await click(session, '.toolbar button.btn:last-child');
      await waitFor('the share dialog', () => session.execute(`return document.querySelector('dialog[open]') !== null`));
      await settleFrames(session);
      writeFileSync(join(shots, `share-dialog-${width}.png`), await session.screenshot());
      assert.equal(await session.execute(`return document.querySelector('[role="tooltip"]')`), null);
      await session.execute(`document.querySelector('dialog[open]').close()`);
      await waitFor('the dialog to close', () => session.execute(`return document.querySelector('dialog[open]') === null`));

      // The Assist panel: its close button well away from the window's own.
      await click(session, '.toolbar button.btn[aria-pressed]');
      await waitFor('the Assist panel', () => session.execute(`return document.querySelector('aside[aria-label="Assist"]') !== null`));
      const panel = await check(
        'assist-open',
        [
          ['window close', 'button[aria-label="Close window"]'],
          ['assist close', 'button[aria-label="Close Assist"]'],
          ['assist back', 'button[aria-label="Back to conversations"]'],
        ],
        [['assist heading', 'aside[aria-label="Assist"] h2']],
      );
      const [windowClose, assistClose] = ['window close', 'assist close'].map((n) => panel.controls.find((c) => c.name === n));
      assert.ok(assistClose, 'the Assist panel has its close button');
      const gap = Math.max(windowClose.left - assistClose.right, assistClose.left - windowClose.right);
      assert.ok(gap >= 100, `at ${width} px the Assist close is ${gap} px from the window's close`);
      await click(session, 'button[aria-label="Close Assist"]');
      await waitFor('the Assist panel to close', () => session.execute(`return document.querySelector('aside[aria-label="Assist"]') === null`));
    }

    // With the sidebar hidden its button sits at the top left of the pane, above the toolbar.
    await click(session, 'button[aria-controls="app-sidebar"]');
    await waitFor('the sidebar to hide', () => session.execute(`return document.querySelector('.app.sidebar-collapsed') !== null`));
    await new Promise((r) => setTimeout(r, 500)); // its slide
    await settleFrames(session);
    writeFileSync(join(shots, `preview-sidebar-hidden-${WIDTHS.at(-1)}.png`), await session.screenshot());
    const measured = await session.execute(MEASURE, [
      [...TOOLBAR, ['share button', '.toolbar button.btn:last-child']],
      [
        ['compact title', '.title-bar .title'],
        ['preview text', '.preview article', '.preview'],
      ],
    ]);
    assert.ok(measured.texts.length > 0);
    assert.deepEqual(collisions(measured), [], 'the sidebar hidden');
  });
});
