// The assistant's keys and its stop in the real shell: each of its four shortcuts pressed on the
// real keyboard while the editor has the focus leaves the note's text as it was; a chat stopped
// right behind its start, or in the middle of a stream that would last seconds, answers as
// stopped at once and the provider's connection is let go.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { findApp, freshHome, pointer, pressCtrl, waitFor, withApp } from './harness.mjs';

const EDITOR = `document.querySelector('.cm-content')?.cmTile?.root.view`;
const TEXT = '# Plan\nline two\nline three\n';

test('each assistant shortcut pressed in the editor opens the assistant and leaves the text unchanged', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (_call, _run, session) => {
      const exec = (script, args = []) => session.execute(script, args);
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      await waitFor('the editor', () => exec(`return Boolean(${EDITOR})`));
      await exec(`${EDITOR}.dispatch({ changes: { from: 0, insert: arguments[0] }, userEvent: 'input.paste' })`, [TEXT]);
      const pid = await waitFor('the shell process', () => findApp(home.home));
      // Without a window manager nothing gives the window the keyboard until it is clicked.
      pointer.click(pid, 600, 400);
      await waitFor('the keyboard focus', () => exec('return document.hasFocus()'));
      const panelOpen = () => exec(`return Boolean(document.querySelector('aside.assist-panel'))`);
      for (const key of ['A', 'S', 'K', 'L']) {
        if (await panelOpen()) await exec(`document.querySelector('[aria-label="Close Assist"]').click()`);
        await waitFor('the panel to close', async () => !(await panelOpen()));
        // The caret in the middle of the second line, the editor focused.
        await exec(`const view = ${EDITOR}; view.focus(); view.dispatch({ selection: { anchor: 10 } })`);
        await waitFor('the editor focused', () => exec(`return ${EDITOR}.hasFocus`));
        pressCtrl(pid, key);
        await waitFor(`the assistant after Ctrl+Shift+${key}`, panelOpen);
        assert.equal(await exec(`return ${EDITOR}.state.doc.toString()`), TEXT, `Ctrl+Shift+${key}`);
        assert.equal(await exec(`return ${EDITOR}.state.selection.main.head`), 10, `Ctrl+Shift+${key}`);
      }
      // Ask and Write say what they are for: the shortcut reached the assistant.
      assert.equal(await exec(`return document.querySelector('.assist-panel') !== null`), true);
    });
  } finally {
    home.remove();
  }
});

// An OpenAI-compatible server whose stream sends one piece and then would go on for seconds.
async function startSlowProvider() {
  const events = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      events.push('request');
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: 'first' } }] })}\n\n`);
      const rest = setTimeout(() => {
        events.push('stream ended by itself');
        res.end('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
      }, 8000);
      res.on('close', () => {
        clearTimeout(rest);
        events.push('closed');
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    events,
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The page starts a chat and cancels it either at once or after its first token, and tells in
// what order the tokens, the channel's end and the chat's answer came.
const CHAT = `
  const [baseUrl, id, atOnce] = arguments;
  const bridge = window.__TAVELO__;
  const order = [];
  let cancelledAt = 0;
  const cancel = () => {
    cancelledAt = performance.now();
    bridge.invoke('assist_cancel', { requestId: id });
  };
  const channel = new bridge.Channel(() => {
    order.push('token');
    if (!atOnce && order.length === 1) cancel();
  });
  channel.onclose = () => order.push('end');
  const request = { requestId: id, workspaceId: 'local', provider: 'compatible', baseUrl, model: 'm',
    system: '', messages: [{ role: 'user', content: 'A long story' }] };
  bridge.invoke('assist_chat', { request, onEvent: channel }).then(
    (answer) => done({ order, answer, ms: performance.now() - cancelledAt }),
    (error) => { order.push('answer'); done({ order, error, ms: performance.now() - cancelledAt }); });
  if (atOnce) cancel();`;

test('a chat cancelled at once, or in the middle of a long stream, answers as cancelled and lets the provider go', async () => {
  const home = freshHome();
  const fake = await startSlowProvider();
  try {
    await withApp(home, async (_call, run) => {
      for (const [when, atOnce] of [
        ['after its first token', false],
        ['at once', true],
      ]) {
        fake.events.length = 0;
        const result = await run(CHAT, [fake.base, `stop-${atOnce}`, atOnce]);
        assert.equal(result.error, 'cancelled', when);
        assert.equal(result.answer, undefined, when);
        console.log(`cancelled ${when}: the chat answered ${result.ms.toFixed(1)} ms after the cancel`);
        if (atOnce) {
          // Stopped as it began: at most what the provider had sent by then, then the end.
          assert.deepEqual(result.order.filter((e) => e !== 'token'), ['end', 'answer'], when);
        } else {
          // Nothing more after the stop: the channel ends, then the chat answers.
          assert.deepEqual(result.order, ['token', 'end', 'answer'], when);
        }
        // What reached the provider was let go, long before its stream would have ended.
        await waitFor('the connection to close', () => fake.events.filter((e) => e === 'request').length === fake.events.filter((e) => e === 'closed').length);
        assert.ok(!fake.events.includes('stream ended by itself'), when);
        if (!atOnce) assert.deepEqual(fake.events, ['request', 'closed'], when);
      }
    });
  } finally {
    await fake.stop();
    home.remove();
  }
});

test('a press on Stop whose click lands after the answer ended sends nothing new', async () => {
  let endStream;
  const ended = new Promise((resolve) => (endStream = resolve));
  const requests = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', async () => {
      requests.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: 'A short summary.' } }] })}\n\n`);
      await ended;
      res.end('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const home = freshHome();
  // Set up as the settings card leaves it: a compatible server, the notice acknowledged.
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(
    join(home.configDir, 'tavelo.json'),
    JSON.stringify({
      'tavelo:assist:settings:local': {
        provider: 'compatible',
        baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
        model: 'm',
        privacyAcknowledged: true,
      },
    }),
  );
  try {
    await withApp(home, async (_call, _run, session) => {
      const exec = (script, args = []) => session.execute(script, args);
      const pid = await waitFor('the shell process', () => findApp(home.home));
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      await waitFor('the editor', () => exec(`return Boolean(${EDITOR})`));
      await exec(`${EDITOR}.dispatch({ changes: { from: 0, insert: arguments[0] }, userEvent: 'input.paste' })`, [TEXT]);
      pointer.click(pid, 400, 400);
      await waitFor('the keyboard focus', () => exec('return document.hasFocus()'));
      // Summarise sends at once, also with an empty composer.
      pressCtrl(pid, 'S');
      const button = `[...document.querySelectorAll('.assist-panel .footer button')].at(-1)`;
      await waitFor('Stop', () => exec(`return ${button}?.textContent.trim() === 'Stop'`));
      await waitFor('the streamed text', () => exec(`return document.querySelector('.assist-panel li.streaming')?.textContent.includes('A short summary.') ?? false`));
      const [x, y] = await exec(`const r = ${button}.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]`);
      // The press lands on Stop; the answer ends before the button is let go.
      pointer.press(pid, x, y);
      endStream();
      await waitFor('Send', () => exec(`return ${button}.textContent.trim() === 'Send'`));
      pointer.release(pid);
      // A send the click started would show at once (Stop again, a streaming answer): the
      // page is asked only after the click has been handled.
      assert.equal(await exec(`return ${button}.textContent.trim()`), 'Send');
      assert.equal(await exec(`return document.querySelector('.assist-panel li.streaming')`), null);
      assert.deepEqual(await exec(`return [...document.querySelectorAll('.assist-panel li.assistant .answer')].map((e) => e.textContent.trim())`), ['A short summary.']);
      assert.deepEqual(requests, ['/v1/chat/completions']);
    });
  } finally {
    endStream();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    home.remove();
  }
});
