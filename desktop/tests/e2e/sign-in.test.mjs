// Signing in through the page in the real shell: the account token goes to the system keyring,
// in place of a stale one left there, and brings the user back signed in after a restart;
// signing out on the settings page removes it. Screenshots of the welcome note and of the
// settings page go to artifacts/settings.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startAccountServer } from '../../../dev/servers/harness.mjs';
import { PUT_RECORD, freshHome, root, waitFor, withApp } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The desktop build always talks to the built-in account server address.
const ACCOUNT_PORT = 8787;

const shots = join(root, 'artifacts/settings');
const WELCOME_ID = 'a1f0c3d2-5b47-4e18-9c6a-7d2e8f0b1a34';

let accounts;

before(async () => {
  accounts = await startAccountServer({ port: ACCOUNT_PORT });
});

after(async () => {
  await accounts?.stop();
});

const KEYRING_ITEM = ['service', 'app.tavelo.desktop', 'account', 'auth-token'];

function keyringToken() {
  try {
    return execFileSync('secret-tool', ['lookup', ...KEYRING_ITEM], { encoding: 'utf8' });
  } catch {
    return null; // secret-tool exits 1 when there is no such item
  }
}

/** Puts a token into the shell's keyring item, as an earlier run would have left it. */
function storeKeyringToken(token) {
  // The shell looks its item up under its own schema name, so the item needs that attribute too.
  const attributes = [...KEYRING_ITEM, 'xdg:schema', 'app.tavelo.desktop.Secret'];
  execFileSync('secret-tool', ['store', '--label=Tavelo account token', ...attributes], { input: token });
}

async function element(session, selector) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
  return found[ELEMENT];
}
const typeInto = async (session, selector, text) =>
  session.cmd('POST', `/element/${await element(session, selector)}/value`, { text });
const click = async (session, selector) =>
  session.cmd('POST', `/element/${await element(session, selector)}/click`, {});
const count = (session, selector) =>
  session.execute('return document.querySelectorAll(arguments[0]).length', [selector]);

/** The button whose text is exactly `text`, clicked. */
const clickButton = (session, text) =>
  session.execute(
    `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [text],
  );
const hasText = (session, text) =>
  session.execute('return document.body.innerText.includes(arguments[0])', [text]);

const SIGN_IN_LINK = '#app-sidebar nav[aria-label="Account"] a[href="/sign-in"]';
const SETTINGS_LINK = '#app-sidebar nav[aria-label="Account"] a[href="/settings"]';

/** A new account on the dev server, with the token of its first session. */
async function signUp(email, password, fields = {}) {
  const response = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { origin: 'tavelo://localhost', 'content-type': 'application/json' },
    body: JSON.stringify({ email, password, name: 'Desk', ...fields }),
  });
  assert.equal(response.status, 200);
  return response.headers.get('set-auth-token');
}

/** The token of a session the server has ended since: what a run signed out elsewhere leaves behind. */
async function endedSessionToken() {
  const token = await signUp(`gone-${Date.now()}@example.test`, 'correct horse battery');
  const out = await fetch(`${accounts.url}/api/auth/sign-out`, {
    method: 'POST',
    headers: {
      origin: 'tavelo://localhost',
      'content-type': 'application/json',
      authorization: `Bearer ${token}`,
    },
    body: '{}',
  });
  assert.equal(out.status, 200);
  return token;
}

// The run before may have left a token in the keyring that the server has since forgotten (a
// sign-out elsewhere, an expiry): signing in through the page must replace it.
test('signing in through the page over a stale keyring token keeps the user signed in across a restart', async () => {
  const home = freshHome();
  const email = `desk-${Date.now()}@example.test`;
  const password = 'correct horse battery';
  await signUp(email, password);
  const stale = await endedSessionToken();
  storeKeyringToken(stale);
  assert.equal(keyringToken(), stale);
  const showsAccount = async (session) => {
    await click(session, SETTINGS_LINK);
    await waitFor('the account on the settings page', () => hasText(session, email));
  };
  try {
    await withApp(home, async (_call, _run, session) => {
      await waitFor('the Sign in link', async () => (await count(session, SIGN_IN_LINK)) === 1);
      await click(session, SIGN_IN_LINK);
      await waitFor('the sign-in form', async () => (await count(session, 'input[type="email"]')) === 1);
      assert.equal(await session.title(), 'Sign in to Tavelo');
      await typeInto(session, 'input[type="email"]', email);
      await typeInto(session, 'input[type="password"]', password);
      await click(session, 'button[type="submit"]');
      await waitFor('the activity page', async () => (await session.url()) === 'tavelo://localhost/activity');
      await waitFor('the Sign in link to go', async () => (await count(session, SIGN_IN_LINK)) === 0);
      await showsAccount(session);
    });
    const token = keyringToken();
    assert.ok(token, 'no token in the keyring after signing in');
    assert.notEqual(token, stale);

    // Started again: the frame's first session check finds the user by the keyring's token.
    await withApp(home, async (_call, run, session) => {
      await waitFor('the frame', async () => (await count(session, SETTINGS_LINK)) === 1);
      const user = await run(
        `window.__TAVELO__.invoke('auth_token_read').then(async (token) => {
          const response = await fetch(arguments[0] + '/api/auth/get-session', { headers: { authorization: 'Bearer ' + token } });
          done({ token, user: (await response.json())?.user ?? null });
        }, (error) => done({ error: String(error) }));`,
        [accounts.url],
      );
      assert.equal(user.token, token);
      assert.equal(user.user?.email, email);
      await showsAccount(session);
      assert.equal(await count(session, SIGN_IN_LINK), 0);
    });

    // Without the keyring item the next start finds nobody: the token was what kept the session.
    execFileSync('secret-tool', ['clear', ...KEYRING_ITEM]);
    await withApp(home, async (_call, _run, session) => {
      await waitFor('the Sign in link', async () => (await count(session, SIGN_IN_LINK)) === 1);
    });
  } finally {
    home.remove();
  }
});

/** The shipped welcome text, taken from the client's source. */
async function welcomeMarkdown() {
  const webRequire = createRequire(join(root, 'web/package.json'));
  const ts = webRequire('typescript');
  const source = readFileSync(join(root, 'web/src/lib/welcome/welcome-text.ts'), 'utf8');
  const js = ts
    .transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } })
    .outputText.replace(/^import .*\$lib\/notes.*$/m, 'const titleFromMarkdown = () => "";');
  return (await import(`data:text/javascript,${encodeURIComponent(js)}`)).welcomeMarkdown;
}

/** The welcome note as an earlier version's seeding left it (a database of its own), written into the shell's browser databases. */
async function seedWelcome(run) {
  const Y = createRequire(join(root, 'web/package.json'))('yjs');
  const note = new Y.Doc();
  note.getText('content').insert(0, await welcomeMarkdown());
  const index = new Y.Doc();
  const at = new Date().toISOString();
  index.getMap('notes').set(WELCOME_ID, { id: WELCOME_ID, title: 'Write markdown together', createdAt: at, updatedAt: at });
  const result = await run(
    `const [id, noteUpdate, indexUpdate] = arguments;
     ${PUT_RECORD}
     put('tavelo:note:' + id, noteUpdate).then(() => put('tavelo:index', indexUpdate)).then(
       () => { localStorage.setItem('tavelo-note-mode:' + id, 'preview'); done(true); },
       (e) => done(String(e)));`,
    [WELCOME_ID, Array.from(Y.encodeStateAsUpdate(note)), Array.from(Y.encodeStateAsUpdate(index))],
  );
  assert.equal(result, true);
}

test('signing out on the settings page removes the keyring item; the next start is signed out', async () => {
  const home = freshHome();
  const email = `leave-${Date.now()}@example.test`;
  const password = 'correct horse battery';
  await signUp(email, password, { username: 'desk_user' });
  mkdirSync(shots, { recursive: true });
  try {
    await withApp(home, async (_call, run, session) => {
      await waitFor('the Sign in link', async () => (await count(session, SIGN_IN_LINK)) === 1);
      await seedWelcome(run);
      await session.cmd('POST', '/url', { url: `tavelo://localhost/notes/${WELCOME_ID}` });
      await waitFor('the welcome note', () => hasText(session, 'Local-first by default'));
      writeFileSync(join(shots, 'welcome-desktop.png'), await session.screenshot());
      await click(session, SIGN_IN_LINK);
      await waitFor('the sign-in form', async () => (await count(session, 'input[type="email"]')) === 1);
      await typeInto(session, 'input[type="email"]', email);
      await typeInto(session, 'input[type="password"]', password);
      await click(session, 'button[type="submit"]');
      await waitFor('the activity page', async () => (await session.url()) === 'tavelo://localhost/activity');
    });
    assert.ok(keyringToken(), 'no token in the keyring after signing in');

    await withApp(home, async (_call, _run, session) => {
      // Signed in again from the keyring's token: the settings page shows the account.
      await waitFor('the Settings link', async () => (await count(session, SETTINGS_LINK)) === 1);
      await click(session, SETTINGS_LINK);
      await waitFor('the account cards', () => hasText(session, 'Sign out on this device.'));
      assert.equal(await session.title(), 'Settings – Tavelo');
      assert.equal(await hasText(session, email), true);
      assert.equal(await hasText(session, 'Tavelo 0.24.1'), true);
      writeFileSync(join(shots, 'settings-desktop.png'), await session.screenshot());

      assert.equal(await clickButton(session, 'Sign out'), true);
      await waitFor('the sign-in page', async () => (await session.url()) === 'tavelo://localhost/sign-in');
      await waitFor('the keyring item to go', () => keyringToken() === null);
      await waitFor('the Sign in link', async () => (await count(session, SIGN_IN_LINK)) === 1);
    });

    await withApp(home, async (_call, run, session) => {
      await waitFor('the Sign in link', async () => (await count(session, SIGN_IN_LINK)) === 1);
      const found = await run(
        `fetch(arguments[0] + '/api/auth/get-session', { credentials: 'include' })
          .then((r) => r.json()).then((body) => done(body?.user ?? null), (e) => done(String(e)));`,
        [accounts.url],
      );
      assert.equal(found, null);
    });
  } finally {
    home.remove();
  }
});
