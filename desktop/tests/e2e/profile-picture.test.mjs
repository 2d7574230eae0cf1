// The profile picture from the settings page in the real shell, signed in against the
// development account server and relay: "Upload profile picture" opens a file chooser on a
// desktop without a file-chooser portal (GTK's own dialog, answered on the real keyboard) and on
// one with a portal (the stand-in), and the chosen picture lands on the relay. Closing the
// chooser changes nothing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startAccountServer, startRelay } from '../../../dev/servers/harness.mjs';
import { findApp, freshHome, pressCtrl, root, startFilePortal, typeText, waitFor, windowState, withApp } from './harness.mjs';

// The desktop build always talks to the built-in addresses.
const ACCOUNT_PORT = 8787;
const RELAY_PORT = 8788;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEYRING_ITEM = ['service', 'app.tavelo.desktop', 'account', 'auth-token'];
const shots = join(root, 'artifacts/settings');
// The title the settings page gives its chooser.
const CHOOSER_TITLE = 'Choose a profile picture';

let accounts;
let relay;

before(async () => {
  accounts = await startAccountServer({ port: ACCOUNT_PORT });
  relay = await startRelay({ port: RELAY_PORT, authUrl: accounts.url });
});

after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

/** A new account whose token waits in the keyring, so the shell starts signed in. */
async function signedInAccount() {
  const email = `picture-${Date.now()}@example.test`;
  const response = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: 'POST',
    headers: { origin: 'tavelo://localhost', 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'correct horse battery', name: 'Pic' }),
  });
  assert.equal(response.status, 200);
  const token = response.headers.get('set-auth-token');
  const attributes = [...KEYRING_ITEM, 'xdg:schema', 'app.tavelo.desktop.Secret'];
  execFileSync('secret-tool', ['store', '--label=Tavelo account token', ...attributes], { input: token });
  return { email, token };
}

/** A small PNG of one colour, written with the system's image tool. */
function pictureFile(dir, name) {
  const path = join(dir, name);
  execFileSync('convert', ['-size', '64x48', 'xc:#3a7bd5', path]);
  return path;
}

async function profilePicture(token) {
  const response = await fetch(`${accounts.url}/api/auth/get-session`, { headers: { authorization: `Bearer ${token}` } });
  return (await response.json())?.user?.image ?? null;
}

const UPLOAD = `return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Upload profile picture') ?? null`;
const statusText = (session) =>
  session.execute(`return document.querySelector('[aria-labelledby="profile-heading"]')?.innerText ?? ''`);

async function openSettings(session) {
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
  return waitFor('the upload button', () => session.execute(UPLOAD), 20000);
}

// The tool fails when the app has no window of that title.
const chooserShown = (pid) => {
  try {
    return windowState(pid, CHOOSER_TITLE).visibility === 'viewable';
  } catch {
    return false;
  }
};

for (const withPortal of [false, true]) {
  test(`the picture upload opens a file chooser ${withPortal ? 'through the desktop portal' : 'without a desktop portal'}`, async () => {
    const home = freshHome();
    const { token } = await signedInAccount();
    const file = pictureFile(home.home, withPortal ? 'portal.png' : 'own-dialog.png');
    const portal = withPortal ? await startFilePortal() : null;
    if (withPortal) home.env.GTK_USE_PORTAL = '1';
    try {
      await withApp(home, async (_call, _run, session) => {
        const button = await openSettings(session);
        const pid = findApp(home.home);
        await session.cmd('POST', `/element/${button[ELEMENT]}/click`, {});
        if (withPortal) {
          await waitFor('the portal dialog', () => portal.openDialogs().length > 0);
          assert.deepEqual(portal.openDialogs(), [`${CHOOSER_TITLE}\tfile`]);
          portal.answer(file);
        } else {
          await waitFor("GTK's own file chooser", () => chooserShown(pid));
          // Typed into the chooser as a user would: the path, then Enter. The first Enter may only
          // take the entry's completion, and keys typed while the chooser was still taking focus
          // can be lost, so every second the path is typed again over what the entry holds.
          let tries = 0;
          await waitFor(
            'the chooser to close',
            () => {
              if (!chooserShown(pid)) return true;
              try {
                if (tries++ % 10 === 0) {
                  pressCtrl(pid, 'l', CHOOSER_TITLE);
                  pressCtrl(pid, 'a', CHOOSER_TITLE);
                  typeText(pid, file, CHOOSER_TITLE);
                }
                typeText(pid, '\n', CHOOSER_TITLE);
              } catch {
                // Closed meanwhile.
              }
              return false;
            },
            30000,
          );
        }
        await waitFor('the picture on the account', async () => (await profilePicture(token)) !== null, 20000);
        await waitFor('the message', async () => (await statusText(session)).includes('Profile picture updated.'));
        mkdirSync(shots, { recursive: true });
        writeFileSync(join(shots, `picture-${withPortal ? 'portal' : 'no-portal'}.png`), await session.screenshot());
      });
    } finally {
      portal?.stop();
      home.remove();
    }
  });
}
