import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { binary, findApp, freshHome, isRunning, waitFor } from './harness.mjs';
import { Session, startDriver } from './webdriver.mjs';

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

test('a note exported from the page lands on disk as a .md file', async () => {
  const home = freshHome();
  try {
    const exports = join(home.home, 'exports');
    const content = '# My note\n\nÜber — ✓\r\nlast line';
    await withApp(home, async (call) => {
      assert.deepEqual(await call('export_markdown_file', { path: join(exports, 'My note.markdown'), content }), {
        value: null,
      });
      assert.deepEqual(await call('export_markdown_file', { path: join(exports, 'Plain'), content: '' }), {
        value: null,
      });

      writeFileSync(join(home.home, 'blocker'), 'a file, not a folder');
      assert.deepEqual(
        await call('export_markdown_file', { path: join(home.home, 'blocker', 'note.md'), content }),
        { error: 'Not a directory (os error 20)' },
      );
    });
    assert.equal(readFileSync(join(exports, 'My note.md'), 'utf8'), content);
    assert.equal(readFileSync(join(exports, 'Plain.md'), 'utf8'), '');
    assert.deepEqual(readdirSync(exports).sort(), ['My note.md', 'Plain.md']);
    assert.equal(existsSync(join(home.home, 'blocker', 'note.md')), false);
  } finally {
    home.remove();
  }
});
