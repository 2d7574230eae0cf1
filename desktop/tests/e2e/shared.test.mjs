// Sharing between the browser build in Chromium and the real shell: a note shared from a browser
// account shows under "Shared with me" once the shell's user signs in, and edits cross both
// ways; an invitation is accepted from the shell's Activity page. Screenshots of the share
// dialog and the activity page come from the shell.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startAccountServer, startRelay } from '../../../dev/servers/harness.mjs';
import { launchBrowser, serveBrowserBuild } from '../../../web/e2e/harness.mjs';
import { RelayPeer } from '../../../web/e2e/relay-peer.mjs';
import { findApp, freshHome, pointer, root, typeText, waitFor, withApp } from './harness.mjs';

// The desktop build always talks to the built-in addresses.
const ACCOUNT_PORT = 8787;
const RELAY_PORT = 8788;
const PASSWORD = 'correct horse 2';
const shots = join(root, 'artifacts/sharing');

let site;
let accounts;
let relay;
let browser;

before(async () => {
  site = await serveBrowserBuild();
  accounts = await startAccountServer({ port: ACCOUNT_PORT, trustedOrigins: [site.url] });
  relay = await startRelay({ port: RELAY_PORT, authUrl: accounts.url });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await relay?.stop();
  await accounts?.stop();
  await site?.close();
});

/** Ada in Chromium, signed up, on the browser build pointed at this run's servers. */
async function browserAccount(username) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const env = { PUBLIC_AUTH_URL: accounts.url, PUBLIC_SYNC_URL: relay.url };
  await context.route('**/_app/env.js', (route) =>
    route.fulfill({ contentType: 'text/javascript', body: `export const env=${JSON.stringify(env)}` }),
  );
  const page = await context.newPage();
  await page.goto(site.url + '/notes');
  const token = await page.evaluate(
    async ({ api, username, password }) => {
      const response = await fetch(api + '/api/auth/sign-up/email', {
        method: 'POST',
        credentials: 'include',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ email: `${username}@example.test`, password, name: 'Ada', username }),
      });
      return response.headers.get('set-auth-token');
    },
    { api: accounts.url, username, password: PASSWORD },
  );
  return { context, page, token, username };
}

const browserText = (page, expected) =>
  page.waitForFunction(
    (text) => document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() === text,
    expected,
  );

async function browserNote(ada, text) {
  await ada.page.goto(site.url + '/notes/new');
  await ada.page.waitForURL(/\/notes\/(?!new)[^/]+$/);
  await ada.page.locator('.cm-content').waitFor();
  await ada.page.keyboard.type(text);
  const id = decodeURIComponent(ada.page.url().split('/').pop());
  // On the relay before anyone else looks.
  for (;;) {
    const peer = await RelayPeer.join(relay.url, id, ada.token);
    const stored = peer.text.toString();
    peer.close();
    if (stored === text) return id;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function shareFromBrowser(page, identifier, role, expected) {
  const dialog = page.getByRole('dialog', { name: 'Share note' });
  await page.getByRole('button', { name: 'Share', exact: true }).click();
  await dialog.getByRole('textbox', { name: 'Username or email to invite' }).fill(identifier);
  await dialog.getByRole('combobox', { name: 'Role' }).selectOption(role);
  await dialog.getByRole('button', { name: 'Add' }).click();
  await dialog.getByText(expected).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
}

// Page scripts in the shell: wait for a condition; follow a link the way the router takes it.
const HELPERS = `
  const until = async (what, check) => {
    for (let i = 0; i < 400; i++) {
      const value = check();
      if (value) return value;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('timed out waiting for ' + what + ' on ' + location.pathname);
  };
  const go = async (path, arrived = (at) => at === path) => {
    const link = document.createElement('a');
    link.href = path;
    document.body.append(link);
    link.click();
    link.remove();
    await until(path, () => arrived(location.pathname));
  };
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((el) => el.textContent.trim() === text);
  const input = (el, value) => { el.value = value; el.dispatchEvent(new Event('input', { bubbles: true })); };
`;

const SIGN_IN = `${HELPERS}
  const [email, password] = arguments;
  (async () => {
    await until('the app', () => document.querySelector('#app-sidebar'));
    await go('/sign-in');
    input(await until('the form', () => document.querySelector('input[type="email"]')), email);
    input(document.querySelector('input[type="password"]'), password);
    document.querySelector('button[type="submit"]').click();
    await until('the activity page', () => location.pathname === '/activity');
    done({});
  })().catch((e) => done({ error: String(e) }));
`;

const OPEN_SHARED = `${HELPERS}
  const [title] = arguments;
  (async () => {
    const link = await until('the note under Shared with me', () =>
      [...document.querySelectorAll('#app-sidebar [aria-label="Shared with me"] a')].find((a) => a.textContent.includes(title)));
    link.click();
    await until('the editor', () => document.querySelector('.cm-content'));
    done(location.pathname);
  })().catch((e) => done({ error: String(e) }));
`;

const INVITATION_CARD = `
  [...document.querySelectorAll('[aria-label="Invitations"] article')].find((a) => a.querySelector('h2')?.textContent === title)`;

const SHOW_INVITATION = `${HELPERS}
  const [title] = arguments;
  (async () => {
    await go('/activity');
    const card = await until('the invitation', () => ${INVITATION_CARD});
    done({ text: card.querySelector('p').textContent.replace(/\\s+/g, ' ').trim() });
  })().catch((e) => done({ error: String(e) }));
`;

const SHOW_UNVERIFIED = `${HELPERS}
  (async () => {
    await go('/activity');
    const line = await until('the verification line', () => document.querySelector('[aria-label="Invitations"] .unverified'));
    const cards = document.querySelectorAll('[aria-label="Invitations"] article').length;
    done({ text: line.textContent.replace(/\\s+/g, ' ').trim(), cards });
  })().catch((e) => done({ error: String(e) }));
`;

const ACCEPT_INVITATION = `${HELPERS}
  const [title] = arguments;
  (async () => {
    const card = ${INVITATION_CARD};
    [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Accept').click();
    await until('the card to go', () => !card.isConnected);
    await until('the note under Shared with me', () =>
      [...document.querySelectorAll('#app-sidebar [aria-label="Shared with me"] a')].some((a) => a.textContent.includes(title)));
    done({});
  })().catch((e) => done({ error: String(e) }));
`;

// The shell's own note, shared from its dialog: with a user, and with an address without account.
const SHARE_OWN = `${HELPERS}
  const [username, email] = arguments;
  (async () => {
    await go('/notes/new', (at) => /^\\/notes\\/[0-9a-f-]{36}$/.test(at));
    const { view } = (await until('the editor', () => document.querySelector('.cm-content'))).cmTile.root;
    view.dispatch({ changes: { from: 0, insert: '# Desk notes\\n\\nA list for the week.' }, userEvent: 'input.paste' });
    byText('button', 'Share').click();
    const dialog = await until('the dialog', () => document.querySelector('dialog[aria-label="Share note"][open]'));
    const add = async (identifier, role, expected) => {
      input(dialog.querySelector('input[aria-label="Username or email to invite"]'), identifier);
      const select = dialog.querySelector('select[aria-label="Role"]');
      select.value = role;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      await until('the add button', () => !byText('dialog button', 'Add').disabled);
      byText('dialog button', 'Add').click();
      await until(expected, () => dialog.textContent.includes(expected));
    };
    await add(username, 'viewer', username + ' is now a viewer.');
    await add(email, 'editor', 'Invitation sent to ' + email + '.');
    await until('the pending row', () => dialog.querySelector('li.pending'));
    done({ rows: [...dialog.querySelectorAll('li')].map((li) => li.textContent.replace(/\\s+/g, ' ').trim()) });
  })().catch((e) => done({ error: String(e) }));
`;

const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;
const CARET_TO_END = `const { view } = document.querySelector('.cm-content').cmTile.root;
  view.focus(); view.dispatch({ selection: { anchor: view.state.doc.length } });`;

test('a note shared from a browser account shows in the shell after sign-in; edits cross both ways', async () => {
  const stamp = Date.now();
  const ada = await browserAccount(`ada${stamp}`);
  const desk = { username: `desk${stamp}`, email: `desk-${stamp}@example.test` };

  const invited = await browserNote(ada, '# Invited from the browser\n\nplans');
  // No account has this address yet: an invitation, answered later in the shell.
  await shareFromBrowser(ada.page, desk.email, 'viewer', `Invitation sent to ${desk.email}.`);
  const signUp = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { origin: 'tavelo://localhost', 'content-type': 'application/json' },
    body: JSON.stringify({ email: desk.email, password: PASSWORD, name: 'Desk', username: desk.username }),
  });
  assert.equal(signUp.status, 200);

  const text = '# Shared from the browser\n\nfirst line';
  const id = await browserNote(ada, text);
  await shareFromBrowser(ada.page, desk.username, 'editor', `${desk.username} is now an editor.`);

  const home = freshHome();
  try {
    await withApp(home, async (_call, run, session) => {
      const signedIn = await run(SIGN_IN, [desk.email, PASSWORD]);
      assert.equal(signedIn.error, undefined, signedIn.error);

      const path = await run(OPEN_SHARED, ['Shared from the browser']);
      assert.equal(path, `/notes/${id}`, JSON.stringify(path));
      await waitFor('the shared text', async () => (await session.execute(EDITOR_TEXT)) === text);

      // The shell's user types on the real keyboard; the browser sees it.
      const pid = findApp(home.home);
      pointer.click(pid, 700, 300);
      await session.execute(CARET_TO_END);
      typeText(pid, ' and the shell');
      await waitFor('the typed text', async () => (await session.execute(EDITOR_TEXT)) === `${text} and the shell`);
      await browserText(ada.page, `${text} and the shell`);

      // And back.
      await ada.page.locator('.cm-content').click();
      await ada.page.keyboard.press('Control+End');
      await ada.page.keyboard.type('; Ada again');
      await waitFor('the browser edit', async () =>
        (await session.execute(EDITOR_TEXT)) === `${text} and the shell; Ada again`,
      );

      // Until its address is verified the account sees no invitation to it, and is told why.
      const unverified = await run(SHOW_UNVERIFIED);
      assert.equal(unverified.error, undefined, unverified.error);
      assert.deepEqual(unverified, {
        text: 'Invitations sent to your email address show here once it is verified. Verify it in Settings',
        cards: 0,
      });
      mkdirSync(shots, { recursive: true });
      await new Promise((r) => setTimeout(r, 300));
      writeFileSync(join(shots, 'activity-unverified-desktop.png'), await session.screenshot());
      await accounts.verifyEmail(desk.email);
      // Away and back, so that the page asks for the invitations again.
      await run(`${HELPERS} go('/settings').then(() => done({}), (e) => done({ error: String(e) }));`);

      // The invitation from before the account existed, accepted from the shell's Activity.
      const card = await run(SHOW_INVITATION, ['Invited from the browser']);
      assert.equal(card.error, undefined, card.error);
      assert.match(card.text, new RegExp(`^${ada.username} invited you to read this note · `));
      mkdirSync(shots, { recursive: true });
      await new Promise((r) => setTimeout(r, 300));
      writeFileSync(join(shots, 'activity-invitation-desktop.png'), await session.screenshot());
      const accepted = await run(ACCEPT_INVITATION, ['Invited from the browser']);
      assert.equal(accepted.error, undefined, accepted.error);
      const opened = await run(OPEN_SHARED, ['Invited from the browser']);
      assert.equal(opened, `/notes/${invited}`);
      await waitFor('the invited note', async () =>
        (await session.execute(EDITOR_TEXT)) === '# Invited from the browser\n\nplans',
      );
      await waitFor('a read-only editor', () =>
        session.execute(`return document.querySelector('.cm-content').getAttribute('contenteditable') === 'false'`),
      );

      // The shell shares a note of its own; the dialog and then the activity page, as shown.
      const shared = await run(SHARE_OWN, [ada.username, `erin-${stamp}@example.test`]);
      assert.equal(shared.error, undefined, shared.error);
      assert.deepEqual(shared.rows, [
        `${desk.username} Owner`,
        `${ada.username} Viewer Remove`,
        `erin-${stamp}@example.test Invited as Editor Resend Withdraw`,
      ]);
      mkdirSync(shots, { recursive: true });
      await new Promise((r) => setTimeout(r, 300));
      writeFileSync(join(shots, 'share-dialog-desktop.png'), await session.screenshot());

      await session.execute(`document.querySelector('dialog[open] button[aria-label="Close"]').click()`);
      await run(`${HELPERS} go('/activity').then(() => until('the feed', () =>
        document.querySelector('[aria-label="Activity feed"] .row'))).then(() => done({}), (e) => done({ error: String(e) }));`);
      const feed = await waitFor('the feed rows', async () => {
        const rows = await session.execute(
          `return [...document.querySelectorAll('[aria-label="Activity feed"] .what')].map((r) => r.textContent.replace(/\\s+/g, ' ').trim())`,
        );
        return rows.some((r) => r.startsWith('You invited')) && rows;
      });
      assert.ok(feed.includes(`You invited erin-${stamp}@example.test to Desk notes`), feed.join('\n'));
      assert.ok(feed.includes('You joined Invited from the browser'), feed.join('\n'));
      assert.ok(feed.includes('You edited Shared from the browser'), feed.join('\n'));
      await new Promise((r) => setTimeout(r, 300));
      writeFileSync(join(shots, 'activity-desktop.png'), await session.screenshot());
    });
  } finally {
    home.remove();
    await ada.context.close();
  }
});
