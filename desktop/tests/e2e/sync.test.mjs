import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startAccountServer, startRelay } from '../../../dev/servers/harness.mjs';
import { freshHome, withApp } from './harness.mjs';

let accounts;
let relay;

// The desktop page may connect only to its built-in servers (its content-security policy), so
// they run at the built-in addresses.
const ACCOUNT_PORT = 8787;
const RELAY_PORT = 8788;

before(async () => {
  accounts = await startAccountServer({ port: ACCOUNT_PORT });
  relay = await startRelay({ port: RELAY_PORT, authUrl: accounts.url });
});

after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

// From the embedded page (origin tavelo://localhost): sign up at the account
// server, then open a relay socket with the token and send the opening frames
// by hand, as the sync client does.
const SIGN_UP_AND_CONNECT = `
  const [authUrl, relayUrl] = arguments;
  const varString = (s) => { const b = new TextEncoder().encode(s); return [b.length, ...b]; };
  (async () => {
    const response = await fetch(authUrl + '/api/auth/sign-up/email', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: 'desk-' + Date.now() + '@example.invalid', password: 'correct horse 2', name: 'Desk' }),
    });
    const token = response.headers.get('set-auth-token');
    const { user } = await response.json();
    const name = 'index:' + user.id;
    const socket = new WebSocket(relayUrl);
    socket.binaryType = 'arraybuffer';
    const received = [];
    socket.onopen = () => {
      socket.send(new Uint8Array([...varString(name), 2, 0, ...varString(token), ...varString('4.6.0')]));
      socket.send(new Uint8Array([...varString(name), 0, 0, 1, 0]));
    };
    socket.onmessage = (event) => {
      const bytes = new Uint8Array(event.data);
      const type = bytes[bytes[0] + 1];
      received.push(type === 2 || type === 0 ? type + '.' + bytes[bytes[0] + 2] : String(type));
      if (received.includes('0.1')) { socket.close(); done({ token: Boolean(token), received }); }
    };
    socket.onerror = () => done({ error: 'socket error', received });
  })().catch((error) => done({ error: String(error) }));
`;

test('the embedded page signs in and reaches the relay with its token', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, run) => {
      const result = await run(SIGN_UP_AND_CONNECT, [accounts.url, relay.url]);
      assert.equal(result.error, undefined, JSON.stringify(result));
      assert.equal(result.token, true);
      // Authenticated, then the relay's own step 1 before the step 2 answering ours.
      assert.deepEqual(result.received.slice(0, 3), ['2.2', '0.0', '0.1']);
    });
  } finally {
    home.remove();
  }
});
