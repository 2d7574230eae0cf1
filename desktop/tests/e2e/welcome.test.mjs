// The welcome note in the real shell: the first start opens it, signing in moves it to the
// user's own id, and after a restart that note still shows without the call to download the
// Mac app (the Linux app never offers it), in the preview it opens in.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startAccountServer } from '../../../dev/servers/harness.mjs';
import { freshHome, root, waitFor, withApp } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// The desktop build always talks to the built-in account server address.
const ACCOUNT_PORT = 8787;
const WELCOME_ID = 'a1f0c3d2-5b47-4e18-9c6a-7d2e8f0b1a34';
const WELCOME_TITLE = 'Write markdown together – Tavelo';
const shots = join(root, 'artifacts/welcome');

let accounts;

before(async () => {
  accounts = await startAccountServer({ port: ACCOUNT_PORT });
});

after(async () => {
  await accounts?.stop();
});

async function element(session, selector) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
  return found[ELEMENT];
}
const click = async (session, selector) => session.cmd('POST', `/element/${await element(session, selector)}/click`, {});
const typeInto = async (session, selector, text) =>
  session.cmd('POST', `/element/${await element(session, selector)}/value`, { text });

/** What the preview of the open note offers: its text and its call-to-action links. */
const PREVIEW = `const article = document.querySelector('.preview article');
  return article && {
    text: article.innerText,
    links: [...article.querySelectorAll('a[data-cta]')].map((a) => a.textContent.trim()),
  };`;

async function previewOf(session) {
  return waitFor('the welcome note in the preview', async () => {
    const shown = await session.execute(PREVIEW);
    return shown?.text.includes('Local-first by default') && shown;
  }, 30000);
}

test('after sign-in and a restart the welcome note offers no Mac download', async () => {
  const home = freshHome();
  const email = `welcome-${Date.now()}@example.test`;
  const password = 'correct horse battery';
  const signUp = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { origin: 'tavelo://localhost', 'content-type': 'application/json' },
    body: JSON.stringify({ email, password, name: 'Wel' }),
  });
  assert.equal(signUp.status, 200);
  mkdirSync(shots, { recursive: true });
  let ownId;
  try {
    await withApp(home, async (_call, _run, session) => {
      await waitFor('the welcome note', async () => (await session.title()) === WELCOME_TITLE);
      const first = await previewOf(session);
      assert.deepEqual(first.links, ['Start a new note', 'Start a new note']);
      assert.equal(first.text.includes('Download for Mac'), false);

      await click(session, '#app-sidebar nav[aria-label="Account"] a[href="/sign-in"]');
      await waitFor('the sign-in form', () => session.execute(`return document.querySelector('input[type="email"]') !== null`));
      await typeInto(session, 'input[type="email"]', email);
      await typeInto(session, 'input[type="password"]', password);
      await click(session, 'button[type="submit"]');
      await waitFor('the activity page', async () => (await session.url()) === 'tavelo://localhost/activity');
      // Signed in, the welcome note moves to the user's own id.
      ownId = await waitFor('the welcome note under the user’s id', () =>
        session.execute(
          `const link = [...document.querySelectorAll('#app-sidebar a[href^="/notes/"]')]
             .find((a) => a.textContent.includes('Write markdown together'));
           const id = link && decodeURIComponent(link.getAttribute('href').slice('/notes/'.length));
           return id && id !== arguments[0] ? id : null;`,
          [WELCOME_ID],
        ),
      );
    });

    await withApp(home, async (_call, _run, session) => {
      await waitFor('the tree', () => session.execute(`return document.querySelector('#app-sidebar a[href^="/notes/"]') !== null`));
      await click(session, `#app-sidebar a[href="/notes/${ownId}"]`);
      await waitFor('the welcome note', async () => (await session.title()) === WELCOME_TITLE);
      const again = await previewOf(session);
      writeFileSync(join(shots, 'welcome-after-restart.png'), await session.screenshot());
      assert.deepEqual(again.links, ['Start a new note', 'Start a new note']);
      assert.equal(again.text.includes('Download for Mac'), false);
    });
  } finally {
    home.remove();
  }
});
