import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { findApp, freshHome, isRunning, withApp } from './harness.mjs';

// What a crafted note could make the page send: each call gets an error
// answer, the shell stays up, and nothing appears outside its own folder.
test('hostile calls from the page are answered with errors and the shell stays up', async () => {
  const home = freshHome();
  const outside = join(home.home, 'outside.db');
  try {
    await withApp(home, async (call) => {
      const pid = findApp(home.home);
      const alive = async (after) => {
        assert.ok(isRunning(pid), `the shell ended after ${after}`);
        assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' }, after);
      };

      const long = 'a'.repeat(100000);
      for (const [cmd, args] of [
        ['plugin:event|listen', { event: long, target: { kind: 'Any' }, handler: 1 }],
        ['plugin:event|emit', { event: long, payload: { n: 1 } }],
        ['plugin:event|unlisten', { event: long, eventId: 1 }],
      ]) {
        assert.deepEqual(await call(cmd, args), { error: 'invalid event name' }, cmd);
        await alive(cmd);
      }

      const db = 'sqlite:assist.db';
      assert.deepEqual(await call('plugin:sql|load', { db }), { value: db });
      const sql = [
        ['ATTACH DATABASE $1 AS o', [outside], 'not authorized'],
        ['VACUUM INTO $1', [outside], 'authorization denied'],
        [`PRAGMA temp_store_directory = '${home.home}'`, [], 'not authorized'],
        ["SELECT hex(fts3_tokenizer('simple'))", [], 'not authorized to use function: fts3_tokenizer'],
        ["SELECT fts3_tokenizer('evil', x'4141414141414141')", [], 'not authorized to use function: fts3_tokenizer'],
        ['CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)', [], 'unknown tokenizer: evil'],
        ["SELECT 1\u0000; ATTACH DATABASE 'x.db' AS o", [], 'the query holds a NUL character'],
        [
          'SELECT zeroblob(10000000)',
          [],
          "the query's result is larger than 16 MiB as JSON; select fewer rows or smaller values",
        ],
      ];
      for (const [query, values, error] of sql) {
        assert.deepEqual(await call('plugin:sql|select', { db, query, values }), { error }, query);
        await alive(query);
      }
      assert.deepEqual(await call('plugin:sql|select', { db, query: 'SELECT $1 AS echo', values: ['ok'] }), {
        value: [{ echo: 'ok' }],
      });
    });
    assert.equal(existsSync(outside), false);
    assert.deepEqual(
      readdirSync(home.configDir).filter((name) => name.endsWith('.db')),
      ['assist.db'],
    );
  } finally {
    home.remove();
  }
});
