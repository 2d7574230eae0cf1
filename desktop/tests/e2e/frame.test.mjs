// The frame in the real shell: the Linux keys typed on the keyboard, the title-area strips and
// the close button clicked with the real pointer, a screenshot of the frame with notes, and the
// blurred backdrops drawn on screen (once the typing pauses).
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  binary,
  findApp,
  freshHome,
  isRunning,
  pointer,
  pressCtrl,
  root,
  typeText,
  waitFor,
  windowPixels,
  windowState,
  withApp,
} from './harness.mjs';
import { seedVault } from './vault-seed.mjs';
import { Session, startDriver } from './webdriver.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const shots = join(root, 'artifacts/frame');
const NOTE_URL = /^tavelo:\/\/localhost\/notes\/[0-9a-f-]{36}$/;

async function element(session, selector) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
  return found[ELEMENT];
}
const count = (session, selector) => session.execute(`return document.querySelectorAll(arguments[0]).length`, [selector]);
const noteLinks = '#app-sidebar a[href^="/notes/"]';

/** Every request the page sends the shell from now on, with whether the shell took it. */
const RECORD_REQUESTS = `
  const handler = window.webkit.messageHandlers.tavelo;
  const post = handler.postMessage.bind(handler);
  // Held by the window: otherwise the handler's wrapper, and the wrapping below with it, may be
  // collected and made anew.
  window.__handler = handler;
  window.__requests = [];
  window.__pointerDowns = 0;
  addEventListener('pointerdown', () => window.__pointerDowns++, true);
  handler.postMessage = (request) => {
    const entry = { cmd: JSON.parse(request).cmd };
    window.__requests.push(entry);
    return post(request).then(
      (value) => { entry.ok = true; return value; },
      (error) => { entry.ok = false; entry.error = String(error); throw error; });
  };`;

test('Ctrl+N and Ctrl+K from the keyboard, the drag strips and the close button reach the shell', async () => {
  const home = freshHome();
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  try {
    await waitFor('the frame', async () => (await count(session, '#app-sidebar nav[aria-label="Primary"]')) === 1);
    // The first run opens its welcome note; the notes made below come beside it.
    await waitFor('the welcome note', async () => (await session.title()) === 'Write markdown together – Tavelo');
    assert.deepEqual(
      await session.execute(`return [...document.querySelectorAll('#app-sidebar kbd')].map((k) => k.textContent)`),
      ['Ctrl+K', 'Ctrl+N'],
    );
    assert.equal(await count(session, 'button[aria-label="Close window"]'), 1);
    assert.equal(await session.execute(`return document.querySelector('.app').className.includes('custom-window-controls')`), true);

    // Without a window manager nothing gives the window the keyboard until it is clicked.
    pointer.click(pid, 600, 400);
    await waitFor('the keyboard focus', () => session.execute('return document.hasFocus()'));

    // Real keystrokes: each Ctrl+N is a new note, opened ready to type.
    pressCtrl(pid, 'n');
    await waitFor('the first note', async () => NOTE_URL.test(await session.url()));
    const first = await session.url();
    assert.equal(await session.execute(`return JSON.stringify(history.state).includes('"focusEditor":true')`), true);
    await waitFor('the note in the tree', async () => (await count(session, noteLinks)) === 2);
    pressCtrl(pid, 'n');
    await waitFor('the second note', async () => (await session.url()) !== first && NOTE_URL.test(await session.url()));
    await waitFor('two notes in the tree', async () => (await count(session, noteLinks)) === 3);

    pressCtrl(pid, 'k');
    await waitFor('the search dialog', async () => (await count(session, 'dialog[aria-label="Search notes"][open]')) === 1);
    pressCtrl(pid, 'k');
    await waitFor('the search dialog to close', async () => (await count(session, 'dialog[aria-label="Search notes"]')) === 0);

    // A few folders and a named note for the picture.
    for (const name of ['Projects', 'Reading list']) {
      await session.cmd('POST', `/element/${await element(session, '#app-sidebar nav[aria-label="Primary"] button:nth-of-type(3)')}/click`, {});
      await waitFor('the name field', () => session.execute(`return document.activeElement?.tagName === 'INPUT'`));
      await session.execute(
        `const input = document.activeElement;
         input.value = arguments[0];
         input.dispatchEvent(new Event('input', { bubbles: true }));
         input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`,
        [name],
      );
      await waitFor(`the folder ${name}`, () => session.execute(`return document.querySelector('#app-sidebar').innerText.includes(arguments[0])`, [name]));
    }
    pressCtrl(pid, 'n');
    await waitFor('the third note', async () => (await count(session, noteLinks)) === 4);
    const editor = await element(session, '.cm-content');
    await session.cmd('POST', `/element/${editor}/value`, { text: '# Trip to the coast\uE007\uE007Pack the blue tent.' });
    await waitFor('the title in the tree', () =>
      session.execute(`return document.querySelector('#app-sidebar').innerText.includes('Trip to the coast\\n')`),
    );
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, 'frame-desktop.png'), await session.screenshot());

    // The real pointer on the main header and on the sidebar's strip: a press there asks the
    // shell to move the window, and it moves with the pointer (GTK moves it itself when there is
    // no window manager to ask).
    await session.execute(RECORD_REQUESTS);
    assert.equal(windowState(pid).geometry, '1000x720+0+0');
    // The window's own calls: the notes typed above are still being saved into the search index.
    const requests = () =>
      session.execute(`return window.__requests.filter((r) => r.cmd.startsWith('plugin:window|'))`);
    const drag = async (x, y, dx, dy, geometry) => {
      const before = (await requests()).length;
      pointer.press(pid, x, y);
      // The move begins once the shell has taken the page's request.
      await waitFor('the shell to take the drag', async () => (await requests())[before]?.ok !== undefined);
      pointer.move(pid, dx, dy);
      await waitFor(`the window at ${geometry}`, () => windowState(pid).geometry === geometry);
      pointer.release(pid);
    };
    await drag(500, 20, 60, 40, '1000x720+60+40'); // the main header
    await new Promise((r) => setTimeout(r, 800)); // so the next press is not a double press
    await drag(120, 20, -60, -40, '1000x720+0+0'); // the sidebar's strip
    assert.deepEqual(await requests(), [
      { cmd: 'plugin:window|start_dragging', ok: true },
      { cmd: 'plugin:window|start_dragging', ok: true },
    ]);
    // The page saw the first press end although the move had the pointer: the second one is a
    // press of its own.
    assert.equal(await session.execute('return window.__pointerDowns'), 2);

    // The round button at the top right, clicked for real, hides the window.
    pointer.click(pid, 1000 - 10 - 14, 10 + 14);
    await waitFor('the window to hide', () => windowState(pid).visibility === 'hidden');
    assert.ok(isRunning(pid));
  } finally {
    await session.end();
    await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
    driver.proc.kill();
    home.remove();
  }
});

// A narrow window has no sidebar: its main header is the only title area, and it still moves
// the window when pressed with the real pointer, as long as no compact title covers it.
test('a narrow window is still moved by its main header', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, _run, session) => {
      const pid = findApp(home.home);
      await session.cmd('POST', '/window/rect', { width: 800, height: 600 });
      await waitFor('the narrow window', () => windowState(pid).geometry === '800x600+0+0');
      await waitFor('the bottom bar', () =>
        session.execute(`return getComputedStyle(document.querySelector('nav.bottom-nav')).display !== 'none'`),
      );
      assert.equal(await count(session, '.main-header.compact-title-visible'), 0);
      await session.execute(RECORD_REQUESTS);
      pointer.press(pid, 400, 20);
      await waitFor('the shell to take the drag', () =>
        session.execute(`return window.__requests[0]?.ok !== undefined`),
      );
      pointer.move(pid, 50, 30);
      let geometry = '';
      await waitFor('the window moved', () => (geometry = windowState(pid).geometry) === '800x600+50+30').catch(
        (error) => {
          throw new Error(`${error.message}: the window is at ${geometry}`);
        },
      );
      pointer.release(pid);
      // Only the window's own calls: the page's other work (the assistant's set-up) may call the
      // shell at any moment.
      const windowCalls = await session.execute(
        `return window.__requests.filter((r) => r.cmd.startsWith('plugin:window|'))`,
      );
      assert.deepEqual(windowCalls, [{ cmd: 'plugin:window|start_dragging', ok: true }]);
    });
  } finally {
    home.remove();
  }
});

// How far the brightest and darkest channel values of a row of pixels lie apart.
const spread = (rows) => {
  const values = rows.flat(2);
  return Math.max(...values) - Math.min(...values);
};

/**
 * Runs `check` on a fresh shell whose frame is covered with sharp black and white stripes and,
 * over them, a box with a blurred backdrop: where the blur is drawn the stripes come out as an
 * even grey, where it is not as stripes.
 */
async function withStripes(check) {
  const home = freshHome();
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  try {
    await waitFor('the frame', async () => (await count(session, '#app-sidebar nav[aria-label="Primary"]')) === 1);
    await session.execute(`
      document.body.insertAdjacentHTML('beforeend',
        '<div id="stripes" style="position: fixed; inset: 0; z-index: 40; background: repeating-linear-gradient(90deg, #000 0 2px, #fff 2px 4px)"></div>' +
        '<div id="frosted" style="position: fixed; left: 300px; top: 200px; width: 240px; height: 60px; z-index: 41; backdrop-filter: blur(16px); -webkit-backdrop-filter: blur(16px)"></div>');`);
    // A row of the stripes beside the box.
    await waitFor('the stripes', () => spread(windowPixels(pid, 100, 230, 120, 1)) > 200);
    await check(session, pid);
  } finally {
    await session.end();
    await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
    driver.proc.kill();
    home.remove();
  }
}

// A row inside the blurred box.
const boxSpread = (pid) => spread(windowPixels(pid, 330, 230, 180, 1));

// Painted on the CPU (no GPU here), the page is still composited, which WebKit needs to draw
// `backdrop-filter`.
test('backdrop blurs are drawn: over the wide frame, and in the narrow bottom bar', () =>
  withStripes(async (session, pid) => {
    await waitFor('the blurred box', () => boxSpread(pid) < 24, 20000);

    await session.cmd('POST', '/window/rect', { width: 800, height: 600 });
    await waitFor('the narrow window', () => windowState(pid).geometry.startsWith('800x600'));
    await session.execute(`document.getElementById('frosted').remove()`);
    const bar = await session.execute(`
      const r = document.querySelector('nav.bottom-nav').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };`);
    assert.ok(bar.width > 100 && bar.height > 20, `the bottom bar is shown: ${JSON.stringify(bar)}`);
    // Just above the bar the stripes are sharp; in the bar's top padding (inside its border, clear
    // of its rounded ends and its items) they are blurred under its translucent surface.
    assert.ok(spread(windowPixels(pid, bar.left + 30, bar.top - 4, bar.width - 60, 1)) > 200);
    await waitFor('the blurred bottom bar', () => spread(windowPixels(pid, bar.left + 30, bar.top + 3, bar.width - 60, 1)) < 24);
  }));

test('a page that fits the pane does not scroll, and a long one ends with one pixel', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, _run, session) => {
      const pid = findApp(home.home);
      await session.cmd('POST', '/window/rect', { width: 960, height: 640 });
      await waitFor('the window', () => windowState(pid).geometry.startsWith('960x640'));
      const PANE = `
        const pane = document.querySelector('.page-pane');
        const page = pane?.firstElementChild;
        return page && location.pathname === arguments[0] &&
          { scroll: pane.scrollHeight, view: pane.clientHeight, end: pane.scrollHeight - parseFloat(getComputedStyle(pane).paddingTop) - page.offsetHeight };`;
      const open = async (path) => {
        await session.execute(
          `const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click(); a.remove();`,
          [path],
        );
        return waitFor(`the ${path} page`, () => session.execute(PANE, [path]));
      };
      // Scrolled by a pixel, the web view would show its scroll indicator at every change of the
      // page, and redraw the window while it fades.
      const fits = await open('/activity');
      assert.equal(fits.scroll, fits.view, 'the activity page scrolls');
      // Once the resized window has drawn the page.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'activity-fits.png'), await session.screenshot());
      const long = await open('/settings');
      assert.ok(long.scroll > long.view, `the settings page is taller than the pane: ${JSON.stringify(long)}`);
      assert.equal(long.end, 1, 'the pane ends with one pixel after the page');
    });
  } finally {
    home.remove();
  }
});

test('a tree longer than the sidebar scrolls with a bar the page draws', async () => {
  const home = freshHome();
  try {
    const vault = join(home.home, 'vault');
    mkdirSync(vault);
    await seedVault(home, vault, 40);
    await withApp(home, async (_call, _run, session) => {
      const pid = findApp(home.home);
      await session.cmd('POST', '/window/rect', { width: 1200, height: 640 });
      await waitFor('the window', () => windowState(pid).geometry.startsWith('1200x640'));
      // The web view's overlay indicator takes no room; the page's bar takes its width.
      const tree = await waitFor('the long tree', () =>
        session.execute(`
          const box = document.querySelector('.sidebar-tree');
          return document.querySelectorAll('[role="tree"] [role="treeitem"]').length >= 40 &&
            { scroll: box.scrollHeight, view: box.clientHeight, bar: box.offsetWidth - box.clientWidth };`),
      );
      assert.ok(tree.scroll > tree.view, `the tree is longer than the sidebar: ${JSON.stringify(tree)}`);
      assert.equal(tree.bar, 10, 'the sidebar draws a bar of its own');
      await new Promise((resolve) => setTimeout(resolve, 1000));
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'sidebar-scroll-bar.png'), await session.screenshot());
    });
  } finally {
    home.remove();
  }
});
