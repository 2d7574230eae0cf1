import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { binary, findApp, freshHome, isRunning, waitFor, windowState } from './harness.mjs';
import { Session, startDriver } from './webdriver.mjs';

// Runs `body` in the page (async, with the page's bridge as `bridge`) and returns its result.
async function inPage(session, body) {
  return session.cmd('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      const bridge = window.__TAVELO__;
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      (async () => { ${body} })().then(done, (e) => done({ thrown: String(e) }));`,
    args: [],
  });
}

test('commands and services answer the page through the real bridge', async (t) => {
  const home = freshHome();
  const driver = await startDriver(home.env);
  const session = await Session.create(driver, binary, ['--automation']);
  const pid = await waitFor('the shell process', () => findApp(home.home));
  await waitFor('the bridge', () => session.execute('return Boolean(window.__TAVELO__)'));
  try {
    await t.test('a good call resolves with its value', async () => {
      assert.deepEqual(await inPage(session, `return settle(bridge.invoke('plugin:app|version'))`), {
        value: '0.24.1',
      });
      assert.deepEqual(await inPage(session, `return settle(bridge.invoke('plugin:window|theme'))`), {
        value: 'light',
      });
    });

    await t.test('bad calls reject with the exact texts', async () => {
      const cases = [
        [`bridge.invoke('mirror_scans')`, 'Command mirror_scans not found'],
        [
          `bridge.invoke('mirror_write_note', { id: 'n', content: '' })`,
          'invalid args `preferredName` for command `mirror_write_note`: command mirror_write_note missing required key preferredName',
        ],
        [
          `bridge.invoke('assist_set_key', { workspaceId: 'local', provider: 'openai', key: 42 })`,
          'invalid args `key` for command `assist_set_key`: invalid type: integer `42`, expected a string',
        ],
        [
          `bridge.invoke('export_markdown_file', new Uint8Array([1, 2, 3]))`,
          'invalid args `path` for command `export_markdown_file`: command export_markdown_file expected a value for key path but the IPC call used a bytes payload',
        ],
        // The request is taken first: its failure answers before the channel's.
        [
          `bridge.invoke('assist_chat', { request: {}, onEvent: '__CHANNEL__:abc' })`,
          'invalid args `request` for command `assist_chat`: missing field `requestId`',
        ],
        [
          `bridge.invoke('assist_chat', { request: { requestId: 'r', workspaceId: 'local', provider: 'compatible', model: 'm', system: '', messages: [] }, onEvent: '__CHANNEL__:abc' })`,
          'invalid channel value `__CHANNEL__:abc`, expected a string in the `__CHANNEL__:ID` format',
        ],
        // A lone surrogate from the page is no reason to fail the call.
        [
          `bridge.invoke('assist_chat', { request: { requestId: 'a\\ud800' }, onEvent: new bridge.Channel(() => {}) })`,
          'invalid args `request` for command `assist_chat`: missing field `workspaceId`',
        ],
      ];
      for (const [call, text] of cases) {
        assert.deepEqual(await inPage(session, `return settle(${call})`), { error: text }, call);
      }
    });

    await t.test('an operation outside the window rules is refused and runs nothing', async () => {
      for (const [call, text] of [
        [`bridge.invoke('plugin:window|set_title', { title: 'x' })`, 'window.set_title not allowed on window main'],
        [`bridge.invoke('plugin:shell|execute', { program: 'sh' })`, 'shell.execute not allowed on window main'],
      ]) {
        assert.deepEqual(await inPage(session, `return settle(${call})`), { error: text });
      }
      // The page may retitle itself meanwhile (its note loading), but never with the refused title.
      assert.notEqual(await session.title(), 'x');
    });

    await t.test('an async command ends its channel before it answers', async () => {
      const result = await inPage(
        session,
        `const order = [];
        const channel = new bridge.Channel(() => order.push('message'));
        channel.onclose = () => order.push('end');
        const answer = await settle(bridge.invoke('assist_chat', { request: {}, onEvent: channel }));
        order.push('answer');
        await new Promise((r) => setTimeout(r, 50));
        return { answer, order };`,
      );
      assert.deepEqual(result, {
        answer: { error: 'invalid args `request` for command `assist_chat`: missing field `requestId`' },
        order: ['end', 'answer'],
      });
    });

    await t.test('events reach listeners until they unsubscribe', async () => {
      const result = await inPage(
        session,
        `const seen = [];
        const unlisten = await bridge.listen('tavelo-e2e', (e) => seen.push(e.payload));
        await bridge.invoke('plugin:event|emit', { event: 'tavelo-e2e', payload: { n: 1 } });
        await new Promise((r) => setTimeout(r, 50));
        await unlisten();
        await bridge.invoke('plugin:event|emit', { event: 'tavelo-e2e', payload: { n: 2 } });
        await new Promise((r) => setTimeout(r, 50));
        return seen;`,
      );
      assert.deepEqual(result, [{ n: 1 }]);
    });

    await t.test("what a call sends the page goes over in one batch and arrives before the call's answer", async () => {
      const result = await inPage(
        session,
        `const seen = [];
        const batches = [];
        const receive = bridge.receive;
        bridge.receive = (messages) => {
          const ours = (Array.isArray(messages) ? messages : [messages]).filter((m) => m && m.event === 'tavelo-batch');
          if (ours.length) batches.push({ array: Array.isArray(messages), count: ours.length });
          return receive(messages);
        };
        try {
          const unlisten = [];
          for (const name of ['a', 'b', 'c']) {
            unlisten.push(await bridge.listen('tavelo-batch', (e) => seen.push(name + e.payload.n)));
          }
          await bridge.invoke('plugin:event|emit', { event: 'tavelo-batch', payload: { n: 1 } });
          const atAnswer = [...seen];
          for (const u of unlisten) await u();
          return { atAnswer, batches };
        } finally {
          bridge.receive = receive;
        }`,
      );
      assert.deepEqual(result, { atAnswer: ['a1', 'b1', 'c1'], batches: [{ array: true, count: 3 }] });
    });

    await t.test('links meant for a new window go to the system opener, others stay with the page', async () => {
      const result = await inPage(
        session,
        `const clicks = [];
        window.addEventListener('click', (e) => { clicks.push(e.defaultPrevented); e.preventDefault(); });
        for (const [href, target] of [['mailto:someone@example.invalid', '_blank'], ['tel:+100', '_blank'],
            ['ftp://example.invalid/x', '_blank'], ['mailto:someone@example.invalid', '']]) {
          const a = document.createElement('a');
          a.href = href;
          a.target = target;
          document.body.append(a);
          a.click();
          a.remove();
        }
        return clicks;`,
      );
      assert.deepEqual(result, [true, true, false, false]);
    });

    await t.test('the SQL service and the key-value store work from the page', async () => {
      const sql = await inPage(
        session,
        `const db = await bridge.invoke('plugin:sql|load', { db: 'sqlite:assist.db' });
        await bridge.invoke('plugin:sql|execute', { db, query: 'CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)', values: [] });
        const written = await bridge.invoke('plugin:sql|execute', { db, query: 'INSERT INTO t (v) VALUES ($1)', values: ["it's"] });
        const rows = await bridge.invoke('plugin:sql|select', { db, query: 'SELECT v, id FROM t', values: [] });
        const fk = await bridge.invoke('plugin:sql|select', { db, query: 'PRAGMA foreign_keys', values: [] });
        const other = await settle(bridge.invoke('plugin:sql|load', { db: 'sqlite:../other.db' }));
        return { db, written, rows: rows.map((r) => Object.keys(r).join(',') + '=' + Object.values(r).join(',')), fk, other };`,
      );
      assert.equal(sql.db, 'sqlite:assist.db');
      assert.deepEqual(sql.written, [1, 1]);
      assert.deepEqual(sql.rows, ["v,id=it's,1"]);
      assert.deepEqual(sql.fk, [{ foreign_keys: 1 }]);
      assert.ok(sql.other.error, 'an unregistered database is refused');

      const store = await inPage(
        session,
        `const rid = await bridge.invoke('plugin:store|load', { path: 'tavelo.json' });
        await bridge.invoke('plugin:store|set', { rid, key: 'tavelo:e2e', value: { on: true } });
        await bridge.invoke('plugin:store|save', { rid });
        const back = await bridge.invoke('plugin:store|get', { rid, key: 'tavelo:e2e' });
        const outside = await settle(bridge.invoke('plugin:store|load', { path: '../escape.json' }));
        return { back, outside };`,
      );
      assert.deepEqual(store.back, [{ on: true }, true]);
      assert.ok(store.outside.error, 'a store path outside the config folder is refused');
      const file = JSON.parse(readFileSync(join(home.configDir, 'tavelo.json'), 'utf8'));
      // Beside what the app itself keeps there (the welcome note of the first run).
      assert.deepEqual(file['tavelo:e2e'], { on: true });
    });

    await t.test("the page's own close button hides the window", async () => {
      // A script click: the driver's own click waits for a frame the hidden window never paints.
      await session.execute(`document.querySelector('button[aria-label="Close window"]').click()`);
      await waitFor('the window to hide', () => windowState(pid).visibility === 'hidden');
      assert.ok(isRunning(pid));
    });
  } finally {
    await session.end();
    await waitFor('the app to end', () => !isRunning(pid), 10000).catch(() => process.kill(pid, 'SIGKILL'));
    driver.proc.kill();
    home.remove();
  }
});
