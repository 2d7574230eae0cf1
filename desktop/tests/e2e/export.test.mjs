import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome, startFilePortal, withApp } from './harness.mjs';

test('a note exported from the page lands on disk as a .md file', async () => {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  try {
    const exports = join(home.home, 'exports');
    const content = '# My note\n\nÜber — ✓\r\nlast line';
    await withApp(home, async (call) => {
      // The user picks each place in the save dialog first, as the page's export does.
      const choose = async (path) => {
        portal.answer(path);
        assert.deepEqual(await call('plugin:dialog|save', { options: { title: 'Export note as Markdown' } }), {
          value: path,
        });
        return path;
      };
      assert.deepEqual(
        await call('export_markdown_file', { path: await choose(join(exports, 'My note.markdown')), content }),
        { value: null },
      );
      assert.deepEqual(
        await call('export_markdown_file', { path: await choose(join(exports, 'Plain')), content: '' }),
        {
          value: null,
        },
      );

      writeFileSync(join(home.home, 'blocker'), 'a file, not a folder');
      assert.deepEqual(
        await call('export_markdown_file', { path: await choose(join(home.home, 'blocker', 'note.md')), content }),
        { error: 'Not a directory (os error 20)' },
      );
    });
    assert.equal(readFileSync(join(exports, 'My note.md'), 'utf8'), content);
    assert.equal(readFileSync(join(exports, 'Plain.md'), 'utf8'), '');
    assert.deepEqual(readdirSync(exports).sort(), ['My note.md', 'Plain.md']);
    assert.equal(existsSync(join(home.home, 'blocker', 'note.md')), false);
  } finally {
    portal.stop();
    home.remove();
  }
});
