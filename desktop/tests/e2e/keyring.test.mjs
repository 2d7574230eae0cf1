import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { freshHome, withApp } from './harness.mjs';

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
