import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { binary, findApp, freshHome, isRunning, waitFor } from './harness.mjs';
import { Session, startDriver } from './webdriver.mjs';

// What the system keyring holds for the account token, read by another program.
function keyringToken() {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'app.tavelo.desktop', 'account', 'auth-token'], {
      encoding: 'utf8',
    });
  } catch {
    return null; // secret-tool exits 1 when there is no such item
  }
}

async function withApp(home, body) {
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  await waitFor('the bridge', () => session.execute('return Boolean(window.__TAVELO__)'));
  const call = (cmd, args) =>
    session.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        window.__TAVELO__.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error }));`,
      args: [cmd, args ?? {}],
    });
  try {
    await body(call);
  } finally {
    await session.end();
    await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
    driver.proc.kill();
  }
}

test('the account token stored through the shell is in the keyring and survives a restart', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (call) => {
      assert.deepEqual(await call('auth_token_read'), { value: null });
      assert.deepEqual(await call('auth_token_store', { token: 'token-of-the-e2e-run' }), { value: null });
    });
    assert.equal(keyringToken(), 'token-of-the-e2e-run');

    await withApp(home, async (call) => {
      assert.deepEqual(await call('auth_token_read'), { value: 'token-of-the-e2e-run' });
      assert.deepEqual(await call('auth_token_delete'), { value: null });
      assert.deepEqual(await call('auth_token_read'), { value: null });
    });
    assert.equal(keyringToken(), null);
  } finally {
    home.remove();
  }
});
