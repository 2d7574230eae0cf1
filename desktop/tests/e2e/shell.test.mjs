import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';

import {
  artifacts,
  binary,
  findApp,
  freshHome,
  isRunning,
  launchAgain,
  pngPixels,
  pressCtrl,
  requestClose,
  startAppearancePortal,
  root,
  waitFor,
  windowIcons,
  windowState,
} from './harness.mjs';
import { Session, startDriver } from './webdriver.mjs';

async function startApp(home) {
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  await waitFor('the start page', async () => /Tavelo$/.test(await session.title().catch(() => '')));
  return { driver, session, pid };
}

async function stop({ driver, session, pid }) {
  await session.end();
  // Ending the session closes the view, which ends the app in automation mode.
  await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
  driver.proc.kill();
}

test('the window opens on the embedded start page, hides on close and comes back on a second launch', async () => {
  const home = freshHome();
  const app = await startApp(home);
  try {
    const { session, pid } = app;
    assert.equal(await session.url(), 'tavelo://localhost/');
    // A first run opens the welcome note on the start page itself.
    await waitFor('the welcome note', async () => (await session.title()) === 'Write markdown together – Tavelo');
    assert.equal(await session.url(), 'tavelo://localhost/');
    assert.deepEqual(windowState(pid), { visibility: 'viewable', geometry: '1000x720+0+0' });

    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'main-window.png'), await session.screenshot());

    // Assets come from the binary with the router's fallbacks.
    const fetched = await session.cmd('POST', '/execute/async', {
      script: `const done = arguments[0];
        Promise.all(['/_app/version.json/', '/manifest.webmanifest', '/notes/some-id'].map((p) =>
          fetch(p).then(async (r) => [r.status, r.headers.get('content-type'), await r.text()])))
        .then(done, (e) => done(String(e)));`,
      args: [],
    });
    assert.deepEqual(fetched[0], [200, 'application/json', '{"version":"0.24.1"}']);
    assert.equal(fetched[1][1], 'application/manifest+json');
    assert.equal(JSON.parse(fetched[1][2]).name, 'Tavelo');
    assert.match(fetched[2][2], /<html lang="en">/);

    // State the page holds must survive hiding: closing never reloads it.
    await session.execute('window.__kept = "still here"; localStorage.setItem("e2e", "1");');
    requestClose(pid);
    await waitFor('the window to hide', () => windowState(pid).visibility === 'hidden');
    assert.ok(isRunning(pid), 'closing the window must not end the app');
    assert.equal(await session.execute('return document.visibilityState'), 'hidden');

    const second = launchAgain(home.env);
    assert.equal(second.status, 0, `second launch: ${second.stderr}`);
    assert.equal(findApp(home.home), pid, 'the second launch must leave only the first process');
    await waitFor('the window to show again', () => windowState(pid).visibility === 'viewable');
    assert.equal(await session.execute('return window.__kept'), 'still here');
    assert.equal(await session.execute('return document.visibilityState'), 'visible');
  } finally {
    await stop(app);
    home.remove();
  }
});

test('Ctrl+Q quits and saves the window state', async () => {
  const home = freshHome();
  const app = await startApp(home);
  try {
    pressCtrl(app.pid, 'q');
    await waitFor('the app to end', () => !isRunning(app.pid));
    const saved = JSON.parse(readFileSync(join(home.configDir, '.window-state.json'), 'utf8'));
    assert.equal(saved.main.width, 1000);
    assert.equal(saved.main.height, 720);
    assert.ok(!existsSync(join(home.env.XDG_RUNTIME_DIR, 'app.tavelo.desktop.sock')), 'socket removed on exit');
  } finally {
    await stop(app);
    home.remove();
  }
});

test('SIGTERM ends the app cleanly and the next start restores the saved size', async () => {
  const home = freshHome();
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(
    join(home.configDir, '.window-state.json'),
    JSON.stringify({ main: { width: 820, height: 610, x: 30, y: 40, maximized: false, visible: true } }),
  );
  const app = await startApp(home);
  try {
    await waitFor('the restored size', () => windowState(app.pid).geometry === '820x610+30+40');
    process.kill(app.pid, 'SIGTERM');
    await waitFor('the app to end', () => !isRunning(app.pid));
    const saved = JSON.parse(readFileSync(join(home.configDir, '.window-state.json'), 'utf8'));
    assert.deepEqual([saved.main.width, saved.main.height, saved.main.x, saved.main.y], [820, 610, 30, 40]);
  } finally {
    await stop(app);
    home.remove();
  }
});

const lightIcon = pngPixels(join(root, 'desktop/config/icons/app-icon-light.png'));
const darkIcon = pngPixels(join(root, 'desktop/config/icons/app-icon-dark.png'));

test('the window icon follows the desktop between light and dark, and so does the page', async () => {
  const portal = await startAppearancePortal('light');
  const home = freshHome();
  const app = await startApp(home);
  const prefersDark = () => app.session.execute("return matchMedia('(prefers-color-scheme: dark)').matches");
  try {
    assert.notEqual(lightIcon, darkIcon);
    await waitFor('the light icon', () => windowIcons(app.pid).includes(lightIcon));
    assert.equal(await prefersDark(), false);

    portal.set('dark');
    await waitFor('the dark icon', () => windowIcons(app.pid).includes(darkIcon));
    await waitFor('the page to turn dark', prefersDark);

    portal.set('light');
    await waitFor('the light icon again', () => windowIcons(app.pid).includes(lightIcon));
  } finally {
    await stop(app);
    home.remove();
    portal.stop();
  }
});

test('without an appearance portal the icon is the light one', async () => {
  const home = freshHome();
  const app = await startApp(home);
  try {
    await waitFor('an icon', () => windowIcons(app.pid)[0] !== '');
    assert.deepEqual(windowIcons(app.pid), [lightIcon]);
  } finally {
    await stop(app);
    home.remove();
  }
});

before(() => assert.ok(existsSync(binary), `build the shell first: ${binary}`));

/** Pids of the WebKit web processes started by the app (its children). */
function webProcesses(appPid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === appPid && readFileSync(`/proc/${name}/comm`, 'utf8').trim() === 'WebKitWebProces') {
        found.push(Number(name));
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

test('a page whose web process dies is loaded again', async () => {
  const home = freshHome();
  const app = await startApp(home);
  try {
    const [first] = await waitFor('the web process', () => webProcesses(app.pid).length === 1 && webProcesses(app.pid));
    process.kill(first, 'SIGKILL');
    const [second] = await waitFor('a new web process', () => {
      const now = webProcesses(app.pid);
      return now.length === 1 && now[0] !== first && now;
    });
    assert.notEqual(second, first);
    assert.ok(isRunning(app.pid));
  } finally {
    await stop(app).catch(() => process.kill(app.pid, 'SIGKILL'));
    home.remove();
  }
});
