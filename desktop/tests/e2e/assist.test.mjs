import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { test } from 'node:test';

import { freshHome, waitFor, withApp } from './harness.mjs';

// An OpenAI-compatible server on loopback that streams `tokens` as server-sent events, one
// every 2 ms, or all at once when `burst`.
async function startFakeProvider(tokens, { burst = false } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const send = (i) => {
        if (i === tokens.length) {
          res.write('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
          res.end();
          return;
        }
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: tokens[i] } }] })}\n\n`);
        if (burst) send(i + 1);
        else setTimeout(() => send(i + 1), 2);
      };
      send(0);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// What another program finds in the keyring for an assistant key.
function keyringKey(account) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'app.tavelo.assist', 'account', account], {
      encoding: 'utf8',
    });
  } catch {
    return null;
  }
}

// Paced, each token reaches the page on its own; in a burst, many go over to the page together.
for (const [pace, count, burst] of [
  ['paced', 50, false],
  ['in a burst', 2000, true],
]) {
  test(`a chat from the page streams its tokens ${pace} in order and answers after the last one`, async () => {
    // Texts that a script or a JSON text could mangle on the way to the page come first.
    const awkward = ['"quoted" ', 'back\\slash ', 'line\u2028para\u2029 ', 'emoji \u{1F600} ', '</script> ', 'nul\u0000 ', '\t\r\n '];
    const tokens = [...awkward, ...Array.from({ length: count }, (_, i) => `t${i} `)];
    const fake = await startFakeProvider(tokens, { burst });
    const home = freshHome();
    try {
      await withApp(home, async (_call, run) => {
        const result = await run(
          `const bridge = window.__TAVELO__;
        const order = [];
        const channel = new bridge.Channel((event) => order.push(event));
        channel.onclose = () => order.push('end');
        const request = {
          requestId: 'e2e-1', workspaceId: 'local', provider: 'compatible', baseUrl: arguments[0],
          model: 'local-model', system: 'Be brief.', messages: [{ role: 'user', content: 'Hello' }],
        };
        bridge.invoke('assist_chat', { request, onEvent: channel }).then(
          (answer) => { order.push('answer'); done({ order, answer }); },
          (error) => done({ order, error }));`,
          [fake.base],
        );
        assert.equal(result.error, undefined);
        const expected = tokens.map((text) => ({ type: 'token', text }));
        assert.deepEqual(result.order, [...expected, 'end', 'answer']);
        assert.deepEqual(result.answer, { content: tokens.join(''), usage: null, stopReason: 'stop' });
      });
      assert.equal(fake.requests.length, 1);
      assert.equal(fake.requests[0].url, '/v1/chat/completions');
      assert.equal(fake.requests[0].headers.authorization, undefined);
      assert.deepEqual(JSON.parse(fake.requests[0].body), {
        max_tokens: 4096,
        messages: [
          { content: 'Be brief.', role: 'system' },
          { content: 'Hello', role: 'user' },
        ],
        model: 'local-model',
        stream: true,
      });
    } finally {
      await fake.stop();
      home.remove();
    }
  });
}

test('a key set from the page is in the keyring, never read back, and seen after a restart', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (call) => {
      assert.deepEqual(await call('assist_has_key', { workspaceId: 'local', provider: 'openai' }), { value: false });
      assert.deepEqual(
        await call('assist_set_key', { workspaceId: 'local', provider: 'openai', key: ' sk-e2e-key ' }),
        { value: null },
      );
    });
    assert.equal(keyringKey('local:openai'), 'sk-e2e-key');

    await withApp(home, async (call) => {
      assert.deepEqual(await call('assist_has_key', { workspaceId: 'local', provider: 'openai' }), { value: true });
      assert.deepEqual(await call('assist_delete_key', { workspaceId: 'local', provider: 'openai' }), {
        value: null,
      });
      assert.deepEqual(await call('assist_has_key', { workspaceId: 'local', provider: 'openai' }), { value: false });
    });
    assert.equal(keyringKey('local:openai'), null);
  } finally {
    home.remove();
  }
});

// While the page is busy with one batch, what the shell sends meanwhile waits and goes over
// together; two chats at once into a page that stalls on their first tokens must still each
// get every token, in order, before their own answer.
test('two chats into a page slow to take their tokens each get them all in order before their answer', async () => {
  const tokens = Array.from({ length: 1500 }, (_, i) => `s${i} `);
  const fake = await startFakeProvider(tokens, { burst: true });
  const home = freshHome();
  try {
    await withApp(home, async (_call, run) => {
      const result = await run(
        `const bridge = window.__TAVELO__;
        const baseUrl = arguments[0];
        const receive = bridge.receive;
        let scripts = 0;
        bridge.receive = (messages) => { scripts++; return receive(messages); };
        const chat = (id) => new Promise((resolve) => {
          const order = [];
          const channel = new bridge.Channel((event) => {
            // The page holds up the shell's next batch while the stream goes on arriving.
            if (order.length === 0) { const until = Date.now() + 50; while (Date.now() < until); }
            order.push(event.text);
          });
          channel.onclose = () => order.push('end');
          const request = { requestId: id, workspaceId: 'local', provider: 'compatible', baseUrl, model: 'm',
            system: '', messages: [{ role: 'user', content: 'Hi' }] };
          bridge.invoke('assist_chat', { request, onEvent: channel }).then(
            (answer) => { order.push('answer'); resolve({ order, content: answer.content }); },
            (error) => resolve({ order, error }));
        });
        Promise.all([chat('slow-a'), chat('slow-b')]).then((chats) => {
          bridge.receive = receive;
          done({ chats, scripts });
        });`,
        [fake.base],
      );
      for (const chat of result.chats) {
        assert.equal(chat.error, undefined);
        assert.deepEqual(chat.order, [...tokens, 'end', 'answer']);
        assert.equal(chat.content, tokens.join(''));
      }
      // The stall did make the shell hold messages back and send them in batches.
      assert.ok(result.scripts < tokens.length, `${result.scripts} scripts for ${2 * tokens.length} messages`);
    });
  } finally {
    await fake.stop();
    home.remove();
  }
});

// Tokens held back while the page ran a batch must go over once it has, not wait for the
// answer: the stream here stays open until the page has shown it got them.
test('tokens held back behind a batch the page was slow to run reach it while the stream is still open', async () => {
  const tokens = Array.from({ length: 200 }, (_, i) => `h${i} `);
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', async () => {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const text of tokens) res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
      await finished;
      res.end('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const home = freshHome();
  try {
    await withApp(home, async (_call, run) => {
      await run(
        `const bridge = window.__TAVELO__;
        const seen = (window.__heldBack = { tokens: [], answer: null });
        const channel = new bridge.Channel((event) => {
          if (seen.tokens.length === 0) { const until = Date.now() + 50; while (Date.now() < until); }
          seen.tokens.push(event.text);
        });
        const request = { requestId: 'held-back', workspaceId: 'local', provider: 'compatible',
          baseUrl: arguments[0], model: 'm', system: '', messages: [{ role: 'user', content: 'Hi' }] };
        bridge.invoke('assist_chat', { request, onEvent: channel }).then(
          (answer) => (seen.answer = answer), (error) => (seen.answer = { error }));
        done(null);`,
        [`http://127.0.0.1:${server.address().port}`],
      );
      const state = () => run('done(window.__heldBack)');
      const streaming = await waitFor('every token while the stream is open', async () => {
        const s = await state();
        return s.tokens.length === tokens.length && s;
      });
      assert.equal(streaming.answer, null);
      finish();
      const ended = await waitFor('the answer', async () => {
        const s = await state();
        return s.answer && s;
      });
      assert.deepEqual(ended.tokens, tokens);
      assert.deepEqual(ended.answer, { content: tokens.join(''), usage: null, stopReason: 'stop' });
    });
  } finally {
    finish();
    await new Promise((resolve) => server.close(resolve));
    home.remove();
  }
});
