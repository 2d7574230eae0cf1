// Signing in through the page in the real shell: the account token goes to the system keyring
// and brings the user back signed in after a restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { startAccountServer } from '../../../dev/servers/harness.mjs';
import { freshHome, waitFor, withApp } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The desktop build always talks to the built-in account server address.
const ACCOUNT_PORT = 8787;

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

const SIGN_IN_LINK = '#app-sidebar nav[aria-label="Account"] a[href="/sign-in"]';
const SETTINGS_LINK = '#app-sidebar nav[aria-label="Account"] a[href="/settings"]';

test('signing in through the page keeps the user signed in across a restart, by the keyring token', async () => {
  const home = freshHome();
  const email = `desk-${Date.now()}@example.test`;
  const password = 'correct horse battery';
  const signUp = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { origin: 'tavelo://localhost', 'content-type': 'application/json' },
    body: JSON.stringify({ email, password, name: 'Desk' }),
  });
  assert.equal(signUp.status, 200);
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
    });
    const token = keyringToken();
    assert.ok(token, 'no token in the keyring after signing in');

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
