// Only the app's own page reaches the shell. Links clicked with the real pointer (in a rendered
// note, a bare address made a link, the settings page's two), a script's navigation and a new
// window all leave the window on the app with its bridge and reach the system's opener (a
// handler registered in the test's own XDG folders that records what it is given); a page of
// another origin never gets into the view, so it cannot call a single command; the page's
// content-security policy keeps out script, frames and connections; addresses with invalid
// percent sequences still load the app; and the mirror works only in a folder chosen in the
// folder dialog, also after a restart.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { findApp, freshHome, pointer, startFilePortal, waitFor, withApp } from './harness.mjs';

const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;
const APP_URL = /^tavelo:\/\/localhost\//;

/** A handler of web and mail addresses for this home only, recording each address it is given. */
function systemOpener(home) {
  const record = join(home.home, 'opened.txt');
  const script = join(home.home, 'record-url');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  const applications = join(home.env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  const schemes = ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(applications, 'test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %u\nNoDisplay=true\nMimeType=${schemes.join(';')};\n`,
  );
  mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${schemes.map((s) => `${s}=test-opener.desktop`).join('\n')}\n`,
  );
  return () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
}

/** A page of another origin on loopback that tries every command it can name; every request is logged. */
async function strangerServer() {
  const requests = [];
  const page = `<!doctype html><script>
    const calls = [['auth_token_read', {}], ['mirror_set_vault', { vault: '/' }], ['mirror_scan', {}],
      ['plugin:sql|load', { db: 'sqlite:assist.db' }], ['plugin:app|version', {}],
      ['assist_list_models', { workspaceId: 'local', provider: 'compatible', baseUrl: location.origin }]];
    Promise.all(calls.map(([cmd, args]) => window.webkit.messageHandlers.tavelo.postMessage({ cmd, args })
      .then((v) => ({ cmd, ok: v }), (e) => ({ cmd, error: String(e) }))))
      .then((results) => fetch('/report', { method: 'POST', body: JSON.stringify(results) }));
  </script>`;
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url.endsWith('.png')) {
      res.writeHead(200, { 'content-type': 'image/gif' });
      return res.end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
    }
    res.writeHead(200, { 'content-type': 'text/html', 'access-control-allow-origin': '*' });
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

/** Where to click `selector`: scrolled into view and held still there (a page may still be laying itself out). */
async function centre(session, selector) {
  let last = null;
  return waitFor(`${selector} to hold still in view`, async () => {
    const rect = await session.execute(
      `const el = document.querySelector(arguments[0]);
       if (!el) return null;
       const r = el.getBoundingClientRect();
       if (r.top < 0 || r.bottom > innerHeight) el.scrollIntoView({ block: 'center' });
       return { x: Math.round(r.x + Math.min(r.width / 2, 20)), y: Math.round(r.y + r.height / 2), inside: r.top >= 0 && r.bottom <= innerHeight };`,
      [selector],
    );
    const still = rect?.inside && last?.x === rect.x && last?.y === rect.y;
    last = rect;
    if (!still) await new Promise((r) => setTimeout(r, 300));
    return still && rect;
  });
}

test('links, navigations and new windows go to the system opener; the window stays on the app', async () => {
  const home = freshHome();
  const opened = systemOpener(home);
  const stranger = await strangerServer();
  try {
    await withApp(home, async (call, run, session) => {
      const pid = findApp(home.home);
      const staysOnApp = async (after, url) => {
        assert.equal(await session.url(), url, `the window left the app after ${after}`);
        assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' }, `the bridge after ${after}`);
      };
      const reachesOpener = (address) => waitFor(`${address} at the system opener`, () => opened().includes(address));

      // A note a collaborator might share, rendered in the preview.
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      const noteUrl = await waitFor('the new note', async () => {
        const now = await session.url();
        return /\/notes\/[0-9a-f-]{36}$/.test(now) && now;
      });
      await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
      const text = `# Links\n\nRead [the docs](${stranger.origin}/docs) first.\n\nOr see docs.example.com/guide today.\n`;
      await session.execute(
        `const { view } = document.querySelector('.cm-content').cmTile.root;
         view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, userEvent: 'input.paste' });`,
        [text],
      );
      await session.execute(`document.querySelector('[aria-label="Preview"]').click()`);
      await waitFor('the rendered links', () => session.execute(`return document.querySelectorAll('.preview a').length === 2`));

      const links = [
        [`.preview a[href^="${stranger.origin}"]`, `${stranger.origin}/docs`],
        ['.preview a[href*="docs.example.com"]', 'http://docs.example.com/guide'],
      ];
      for (const [selector, address] of links) {
        const { x, y } = await centre(session, selector);
        pointer.click(pid, x, y);
        await reachesOpener(address);
        await staysOnApp(`a click on ${address}`, noteUrl);
      }

      // The settings page's feedback address and credits.
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
      await waitFor('the settings page', () => session.execute(`return Boolean(document.querySelector('a[href^="mailto:"]'))`));
      for (const [selector, address] of [
        ['a[href^="mailto:"]', 'mailto:feedback@tavelo.app'],
        ['a[href="https://tavelo.app"]', 'https://tavelo.app/'],
      ]) {
        const { x, y } = await centre(session, selector);
        pointer.click(pid, x, y);
        await reachesOpener(address);
        await staysOnApp(`a click on ${address}`, 'tavelo://localhost/settings');
      }

      // A script's navigation, and a new window opened from a real click.
      await session.execute(`location.href = arguments[0]`, [`${stranger.origin}/by-script`]);
      await reachesOpener(`${stranger.origin}/by-script`);
      await staysOnApp('location.href', 'tavelo://localhost/settings');
      await session.execute(
        `const b = document.createElement('button');
         b.id = 'opens-window';
         b.textContent = 'Open';
         Object.assign(b.style, { position: 'fixed', left: '300px', top: '300px', zIndex: 1000, padding: '20px' });
         b.addEventListener('click', () => window.open(arguments[0], '_blank'));
         document.body.append(b);`,
        [`${stranger.origin}/new-window`],
      );
      const button = await centre(session, '#opens-window');
      pointer.click(pid, button.x, button.y);
      await reachesOpener(`${stranger.origin}/new-window`);
      await staysOnApp('window.open', 'tavelo://localhost/settings');

      // In-app links keep working: client routing, and the error page with its way back.
      await session.execute(`document.querySelector('a[href="/notes"]')?.click()`);
      await waitFor('the notes page', async () => (await session.url()) === 'tavelo://localhost/notes');
      // A link to a page that does not exist: the error page, in the same page (not loaded
      // again), its title announced, and its way back.
      await session.execute(
        `window.__samePage = true;
         const a = document.createElement('a');
         a.href = '/no/such/page';
         a.textContent = 'gone';
         document.body.append(a);
         a.click();`,
      );
      await waitFor('the error page', () => session.execute(`return Boolean(document.querySelector('.error-page'))`));
      await waitFor('the announced error page', () =>
        session.execute(`return document.querySelector('#svelte-announcer')?.textContent.trim() === '404 – Tavelo'`),
      );
      assert.equal(await session.execute('return window.__samePage'), true);
      assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' });
      await session.execute(`document.querySelector('.error-page a').click()`);
      await waitFor('the way back', async () => !(await session.execute(`return Boolean(document.querySelector('.error-page'))`)));
      assert.match(await session.url(), APP_URL);

      // No page of the stranger's was ever loaded into the view.
      assert.deepEqual(stranger.requests, []);
    });
  } finally {
    stranger.close();
    home.remove();
  }
});

test("a page of another origin never gets in, and the page's policy keeps out script, frames and connections", async () => {
  const home = freshHome();
  const opened = systemOpener(home);
  const stranger = await strangerServer();
  try {
    await withApp(home, async (call, run, session) => {
      const start = await session.url();
      // The driver's own navigation is refused like any other.
      await session.cmd('POST', '/timeouts', { pageLoad: 5000 });
      await session.cmd('POST', '/url', { url: `${stranger.origin}/driver` }).catch(() => {});
      await waitFor('the refused address at the opener', () => opened().includes(`${stranger.origin}/driver`));
      assert.match(await session.url(), APP_URL);

      // Whatever markup slips into the page: inline script, a script or frame of the stranger's,
      // a plugin, a form sent there, a connection there. Only a picture may load.
      const attempts = await run(
        `const origin = arguments[0];
         const violations = [];
         document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
         window.__ran = [];
         const box = document.createElement('div');
         box.innerHTML = '<img src="data:," onerror="window.__ran.push(1)">' +
           '<iframe src="' + origin + '/frame"></iframe><iframe srcdoc="<script>parent.__ran.push(2)</scr' + 'ipt>"></iframe>' +
           '<object data="' + origin + '/object"></object><img src="' + origin + '/picture.png">';
         document.body.append(box);
         const inline = document.createElement('script');
         inline.textContent = 'window.__ran.push(3)';
         document.head.append(inline);
         const remote = document.createElement('script');
         remote.src = origin + '/remote.js';
         document.head.append(remote);
         const form = document.createElement('form');
         form.method = 'post';
         form.action = origin + '/form';
         box.append(form);
         form.submit();
         const fetched = await fetch(origin + '/fetch').then(() => 'fetched', (e) => String(e));
         await new Promise((r) => setTimeout(r, 1500));
         box.remove();
         done({ ran: window.__ran, fetched, violations: [...new Set(violations)].sort() });`,
        [stranger.origin],
      );
      assert.deepEqual(attempts.ran, []);
      assert.notEqual(attempts.fetched, 'fetched');
      for (const directive of ['connect-src', 'form-action', 'frame-src', 'object-src', 'script-src-elem']) {
        assert.ok(attempts.violations.includes(directive), `${directive} in ${attempts.violations}`);
      }
      assert.match(await session.url(), APP_URL);
      assert.equal(await session.url(), start);
      // The picture is the one request the stranger's server saw: pictures may come from anywhere.
      assert.deepEqual(stranger.requests, ['/picture.png']);

      // The opener's link script is in the app's own page: a link meant for a new window is
      // taken from the page and handed to the system.
      const taken = await session.execute(
        `const a = document.createElement('a');
         a.href = arguments[0];
         a.target = '_blank';
         document.body.append(a);
         const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
         a.dispatchEvent(click);
         a.remove();
         return click.defaultPrevented;`,
        [`${stranger.origin}/blank-target`],
      );
      assert.equal(taken, true);
      await waitFor('the new-window link at the opener', () => opened().includes(`${stranger.origin}/blank-target`));
      assert.deepEqual(stranger.requests, ['/picture.png']);

      for (const cmd of ['auth_token_read', 'mirror_scan']) {
        const answer = await call(cmd);
        assert.ok(!('error' in answer) || !/only from the app's own page/.test(answer.error), `${cmd} from the app`);
      }
    });
  } finally {
    stranger.close();
    home.remove();
  }
});

test('addresses with invalid percent sequences load the app with its bridge', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (call, _run, session) => {
      // Read as the shell's lookup reads them: a lone "%" as itself, a sequence that is not
      // UTF-8 as U+FFFD. The note and the page do not exist, so the app shows its error page.
      const cases = [
        ['/notes/50%off', '/notes/50%25off'],
        ['/%ZZ', '/%25ZZ'],
        ['/settings%', '/settings%25'],
        ['/notes/%C3%28', '/notes/%EF%BF%BD'],
      ];
      for (const [path, shown] of cases) {
        await session.cmd('POST', '/url', { url: `tavelo://localhost${path}` });
        await waitFor(`the app at ${path}`, () =>
          session.execute(`return Boolean(window.__TAVELO__ && document.querySelector('#app-sidebar'))`),
        );
        assert.equal(await session.execute('return location.pathname'), shown);
        assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' }, path);
      }
    });
  } finally {
    home.remove();
  }
});

test('the mirror works only in a folder chosen in the folder dialog, also after a restart', async () => {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  const vault = join(home.home, 'Notes vault');
  const ssh = join(home.home, '.ssh');
  mkdirSync(vault);
  mkdirSync(ssh);
  writeFileSync(join(ssh, 'id_ed25519.md'), 'PRIVATE KEY');
  const refused = { error: 'Mirror vault was not chosen in the folder dialog' };
  const askFolder = async (session) => {
    await session.execute(
      `window.__chosen = null;
       setTimeout(() => window.__TAVELO__.invoke('plugin:dialog|open', { options: { directory: true } })
         .then((value) => (window.__chosen = { value }), (error) => (window.__chosen = { error })), 100);`,
    );
    return waitFor('the folder dialog', () => session.execute('return window.__chosen'));
  };
  try {
    await withApp(home, async (call, _run, session) => {
      for (const folder of [ssh, home.home, vault]) {
        assert.deepEqual(await call('mirror_set_vault', { vault: folder }), refused, folder);
      }
      portal.answer(vault);
      assert.deepEqual(await askFolder(session), { value: vault });
      assert.deepEqual(await call('mirror_set_vault', { vault }), { value: null });
      for (const folder of [ssh, home.home, `${vault}/../.ssh`, `${vault}/`]) {
        assert.deepEqual(await call('mirror_set_vault', { vault: folder }), refused, folder);
      }
      // The page cannot reach the shell's record through its store.
      assert.deepEqual(await call('plugin:store|load', { path: 'chosen-folders.json' }), {
        error: "store path chosen-folders.json is one of the shell's own files",
      });
    });
    await withApp(home, async (call) => {
      assert.deepEqual(await call('mirror_set_vault', { vault }), { value: null });
      assert.deepEqual(await call('mirror_set_vault', { vault: ssh }), refused);
      const files = await call('mirror_scan');
      assert.ok(Array.isArray(files.value), JSON.stringify(files));
      assert.ok(files.value.every((f) => !f.content.includes('PRIVATE KEY')));
    });
    assert.deepEqual(readdirSync(ssh), ['id_ed25519.md']);
  } finally {
    portal.stop();
    home.remove();
  }
});
