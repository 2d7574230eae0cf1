// What the end-to-end tests share: a fresh home for each app, the shell's
// process, its X11 window and a place for artifacts.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Session, startDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../../..');
export const binary = realpathSync(process.env.TAVELO_BIN ?? join(root, 'build/desktop/tavelo'));
// The test helpers are built beside the binary under test.
const tools = join(dirname(binary), 'tests');
const xwindowTool = join(tools, 'xwindow');
export const artifacts = join(root, 'artifacts/desktop-e2e');

// Environment with its own HOME and XDG folders, so no state leaks between tests.
/** Records `folders` as chosen in the shell's folder dialog, as an earlier run would have. */
export function chooseFolders(home, folders) {
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(join(home.configDir, 'chosen-folders.json'), JSON.stringify({ folders }));
}

export function freshHome() {
  // The run has one keyring for all its homes: a fresh home starts without the account token
  // an earlier test's shell left there.
  try {
    execFileSync('secret-tool', ['clear', 'service', 'app.tavelo.desktop', 'account', 'auth-token']);
  } catch {
    // No keyring in this run.
  }
  const home = mkdtempSync(join(tmpdir(), 'tavelo-e2e-'));
  const runtime = join(home, 'runtime');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: runtime,
  };
  return {
    home,
    env,
    configDir: join(home, 'config', 'app.tavelo.desktop'),
    // The web view's helper processes may still be flushing caches for a moment after the app ends.
    remove: () => {
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (e) {
        console.warn(`could not remove ${home}: ${e.message}`);
      }
    },
  };
}

// The shell's pid: the process running our binary with this HOME.
export function findApp(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== binary) continue;
      const environ = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) return Number(name);
    } catch {
      // Gone, or not ours to read.
    }
  }
  return null;
}

export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

// "viewable" or "hidden" for the app's main X11 window, or for its window of this title.
export function windowState(pid, title) {
  const env = title === undefined ? process.env : { ...process.env, XWINDOW_TITLE: title };
  const out = execFileSync(xwindowTool, ['state', String(pid)], { encoding: 'utf8', env }).trim();
  const [visibility, geometry] = out.split(' ');
  return { visibility, geometry };
}

// The request a window manager sends when the user clicks the close button.
export function requestClose(pid) {
  execFileSync(xwindowTool, ['close', String(pid)]);
}

// "WxH HASH" lines: the icons the window shows, and what an icon file shows.
export function windowIcons(pid) {
  return execFileSync(xwindowTool, ['icon', String(pid)], { encoding: 'utf8' }).trim().split('\n');
}
// The window's pixels as they are on screen now: rows of [r, g, b], w × h from x,y of the window.
export function windowPixels(pid, x, y, w, h) {
  const args = ['pixels', String(pid), ...[x, y, w, h].map((n) => String(Math.round(n)))];
  return execFileSync(xwindowTool, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 })
    .trim()
    .split('\n')
    .map((row) => row.split(' ').map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16))));
}
export function pngPixels(file) {
  return execFileSync(xwindowTool, ['png', file], { encoding: 'utf8' }).trim();
}

// The desktop's appearance setting, served on the session bus until stopped.
export async function startAppearancePortal(scheme) {
  const proc = spawn(join(tools, 'fake_portal'), [scheme], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => lines.push(...d.split('\n').filter(Boolean)));
  await waitFor('the portal', () => lines.includes('ready'));
  return {
    set: (next) => proc.stdin.write(`${next}\n`),
    stop: () => proc.kill(),
  };
}

// The desktop's file-chooser portal, until stopped; an app started with
// GTK_USE_PORTAL=1 shows its save and open dialogs here. `answer(path)` picks
// the path in the next dialog, `answer(null)` cancels it; `dialogs` lists each
// save dialog shown as "<title>\t<proposed name>", `openDialogs` each open
// dialog as "<title>\t<file|directory>".
export async function startFilePortal() {
  const proc = spawn(join(tools, 'fake_file_portal'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => lines.push(...d.split('\n').filter(Boolean)));
  await waitFor('the file portal', () => lines.includes('ready'));
  return {
    answer: (path) => proc.stdin.write(`${path ?? 'cancel'}\n`),
    dialogs: () => lines.filter((l) => l.startsWith('save ')).map((l) => l.slice('save '.length)),
    openDialogs: () => lines.filter((l) => l.startsWith('open ')).map((l) => l.slice('open '.length)),
    stop: () => proc.kill(),
  };
}

// Ctrl+<key> typed on the real keyboard into the window.
export function pressCtrl(pid, key, title) {
  const env = title === undefined ? process.env : { ...process.env, XWINDOW_TITLE: title };
  execFileSync(xwindowTool, ['ctrl', String(pid), key], { env });
}

// One key by its X keysym name ("Prior" is Page Up, "Next" Page Down), where the keyboard is.
export function pressKey(pid, keysym) {
  execFileSync(xwindowTool, ['key', String(pid), keysym]);
}

// Text typed key by key on the real keyboard into the window.
/** Types into the process's widest window, or into its window of this title. */
export function typeText(pid, text, title) {
  const env = title === undefined ? process.env : { ...process.env, XWINDOW_TITLE: title };
  execFileSync(xwindowTool, ['type', String(pid), text], { env });
}

// The real pointer: a left click or press at x,y of the window, a move by dx,dy, the release.
export const pointer = {
  click: (pid, x, y) => execFileSync(xwindowTool, ['click', String(pid), String(x), String(y)]),
  press: (pid, x, y) => execFileSync(xwindowTool, ['press', String(pid), String(x), String(y)]),
  move: (pid, dx, dy) => execFileSync(xwindowTool, ['move', String(pid), String(dx), String(dy)]),
  release: (pid) => execFileSync(xwindowTool, ['release', String(pid)]),
  // Wheel clicks at x,y: down for a positive count, up for a negative one.
  scroll: (pid, x, y, clicks) => execFileSync(xwindowTool, ['scroll', String(pid), String(x), String(y), String(clicks)]),
};

export function launchAgain(env) {
  return spawnSync(binary, [], { env, encoding: 'utf8', timeout: 20000 });
}

export async function waitFor(what, check, limitMs = 15000) {
  const until = Date.now() + limitMs;
  let last;
  while (Date.now() < until) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Runs `body` with a call function into the page's bridge of a freshly started
// shell (answers are {value} or {error}), a runner of page scripts and the
// WebDriver session, then ends the app.
export async function withApp(home, body) {
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  await waitFor('the bridge', () => session.execute('return Boolean(window.__TAVELO__)'));
  // The start page decides within its first seconds where a user goes (the welcome note in
  // place, or another page); a script of the test still waiting then may be dropped.
  await waitFor('the start page to settle', () =>
    session.execute(`return location.pathname !== '/' || document.title !== 'Tavelo'`),
  );
  const call = (cmd, args) =>
    session.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        window.__TAVELO__.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error }));`,
      args: [cmd, args ?? {}],
    });
  // An async script in the page: it ends by calling `done(result)`.
  const run = (script, args = []) => session.cmd('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1]; ${script}`,
    args,
  });
  try {
    await body(call, run, session);
  } finally {
    await session.end();
    await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
    driver.proc.kill();
  }
}

// For a page script (see `withApp`): `put(name, update)` adds one record to a document database
// of the layout the note index has, and notes had before they shared databases, making it if
// it is not there; it resolves once the record is stored.
export const PUT_RECORD = `const put = (name, update) => new Promise((resolve, reject) => {
  const request = indexedDB.open(name);
  request.onupgradeneeded = () => {
    request.result.createObjectStore('updates', { autoIncrement: true });
    request.result.createObjectStore('custom');
  };
  request.onsuccess = () => {
    const db = request.result;
    const tx = db.transaction('updates', 'readwrite');
    tx.objectStore('updates').add(new Uint8Array(update));
    tx.oncomplete = () => { db.close(); resolve(); };
    tx.onerror = () => reject(tx.error);
  };
  request.onerror = () => reject(request.error);
});`;
