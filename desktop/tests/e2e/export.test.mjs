import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome, withApp } from './harness.mjs';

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
