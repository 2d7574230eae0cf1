// A page that tries to make the shell write where it should not: through the
// export command and through the key-value store; and files in the vault that
// would freeze or fool the mirror.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { chooseFolders, freshHome, startFilePortal, waitFor, withApp } from './harness.mjs';

const notChosen = 'The export path was not chosen in the save dialog';
const holdsNul = 'invalid args `path` for command `export_markdown_file`: the path holds a NUL character';

// A dialog asked for from the page, its answer read back by polling: WebKitWebDriver now and then
// fails a script that is running while a modal dialog opens or closes with an empty "unknown
// error", so the page asks a moment after the script has returned.
async function askDialog(session, cmd, args) {
  await session.execute(
    `window.__dialogAnswer = null;
    const [cmd, args] = arguments;
    setTimeout(() => window.__TAVELO__.invoke(cmd, args).then(
      (value) => (window.__dialogAnswer = { value }),
      (error) => (window.__dialogAnswer = { error })), 100);`,
    [cmd, args],
  );
  return waitFor(`the answer of ${cmd}`, () => session.execute('return window.__dialogAnswer'));
}

// After a cancelled portal dialog WebKitWebDriver sometimes runs no script in the page any more
// (every one fails with an empty "unknown error"); such a launch is tried again, up to three
// launches in all (two in a row have lost the page on a loaded machine).
async function withAppRetried(home, body, launches = 3) {
  for (let launch = 1; ; launch++) {
    try {
      return await withApp(home, body);
    } catch (e) {
      if (!/unknown error/.test(e.message) || launch >= launches) throw e;
      console.log(`# the driver lost the page (${e.message}); trying the launch again`);
    }
  }
}

// The folders the app itself keeps under the fresh home.
const appFolders = ['cache', 'config', 'data', 'runtime'];

test('the page exports only where the save dialog led', async () => {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  try {
    const bashrc = join(home.home, '.bashrc');
    writeFileSync(bashrc, 'export PATH=/usr/bin\n');
    const exports = join(home.home, 'exports');
    const chosen = join(exports, 'Chosen.markdown');
    const saveOptions = {
      options: {
        title: 'Export note as Markdown',
        defaultPath: 'Chosen.md',
        filters: [{ name: 'Markdown', extensions: ['md'] }],
      },
    };
    await withApp(home, async (call, _run, session) => {
      const refused = [
        [bashrc + '\u0000.md', holdsNul],
        [join(home.home, 'made/by/page/notes'), notChosen],
        [bashrc, notChosen],
        [join(exports, 'Chosen.md'), notChosen],
      ];
      for (const [path, error] of refused) {
        assert.deepEqual(await call('export_markdown_file', { path, content: 'from the page' }), { error }, path);
      }

      // The user picks a file in the save dialog: that one, and only that one, may be written.
      portal.answer(chosen);
      assert.deepEqual(await askDialog(session, 'plugin:dialog|save', saveOptions), { value: chosen });
      assert.deepEqual(portal.dialogs(), ['Export note as Markdown\tChosen.md']);
      assert.deepEqual(await call('export_markdown_file', { path: chosen, content: '# Chosen\n' }), { value: null });
      const stillRefused = [
        [chosen + '\u0000', holdsNul],
        [join(exports, 'Other.md'), notChosen],
        [`${exports}/sub/../Chosen.md`, notChosen],
      ];
      for (const [path, error] of stillRefused) {
        assert.deepEqual(await call('export_markdown_file', { path, content: 'from the page' }), { error }, path);
      }
    });
    // The next launch starts with nothing chosen, and a cancelled dialog hands back nothing and
    // opens nothing up.
    await withAppRetried(home, async (call, _run, session) => {
      assert.deepEqual(await call('export_markdown_file', { path: chosen, content: 'x' }), { error: notChosen });
      portal.answer(null);
      assert.deepEqual(await askDialog(session, 'plugin:dialog|save', saveOptions), { value: null });
      assert.deepEqual(await call('export_markdown_file', { path: join(exports, 'Later.md'), content: 'x' }), {
        error: notChosen,
      });
      assert.deepEqual(await call('plugin:dialog|save', { options: { defaultPath: bashrc + '\u0000.md' } }), {
        error: 'the option `defaultPath` holds a NUL character',
      });
    });
    assert.equal(readFileSync(bashrc, 'utf8'), 'export PATH=/usr/bin\n');
    assert.deepEqual(readdirSync(exports), ['Chosen.md']);
    assert.equal(readFileSync(join(exports, 'Chosen.md'), 'utf8'), '# Chosen\n');
    assert.deepEqual(readdirSync(home.home).sort(), ['.bashrc', ...appFolders, 'exports'].sort());
  } finally {
    portal.stop();
    home.remove();
  }
});

test('the page cannot write the window state, and later launches still start', async () => {
  const home = freshHome();
  try {
    await withApp(home, async (call) => {
      for (const [path, normal] of [
        ['.window-state.json', '.window-state.json'],
        ['./.window-state.json', '.window-state.json'],
        ['.window-state.json.tmp', '.window-state.json.tmp'],
        ['assist.db', 'assist.db'],
        ['assist.db-wal', 'assist.db-wal'],
        ['chosen-folders.json', 'chosen-folders.json'],
      ]) {
        assert.deepEqual(await call('plugin:store|load', { path }), {
          error: `store path ${normal} is one of the shell's own files`,
        });
      }
      // The page's own settings still work as before.
      const { value: rid } = await call('plugin:store|load', { path: 'tavelo.json' });
      assert.deepEqual(await call('plugin:store|set', { rid, key: 'k', value: 1 }), { value: null });
      assert.deepEqual(await call('plugin:store|save', { rid }), { value: null });
    });
    const saved = JSON.parse(readFileSync(join(home.configDir, '.window-state.json'), 'utf8'));
    assert.equal(typeof saved.main.width, 'number');
    // Besides the page's own settings only the shell's files are there (the assistant's
    // database is opened as the page starts).
    const others = readdirSync(home.configDir).filter((name) => !/^assist\.db(-wal|-shm|-journal)?$/.test(name));
    assert.deepEqual(others.sort(), ['.window-state.json', 'chosen-folders.json', 'tavelo.json']);

    // A window state that was damaged before (by an older version, or by hand)
    // is read as far as it makes sense, and the app starts.
    for (const damaged of [
      { main: { width: 'wide', height: 700 } },
      { main: { width: 1e30, height: -1e30, x: 1e30, y: -1e30 } },
      { main: { width: [800], maximized: 'yes', visible: 0, fullscreen: null }, other: 'x' },
    ]) {
      writeFileSync(join(home.configDir, '.window-state.json'), JSON.stringify(damaged));
      await withApp(home, async (call) => {
        assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' });
        // Saved now: the driver may end the process at the session's end before the shell's
        // own save at exit.
        assert.deepEqual(await call('plugin:window-state|save_window_state'), { value: null });
      });
      const after = JSON.parse(readFileSync(join(home.configDir, '.window-state.json'), 'utf8'));
      for (const key of ['width', 'height', 'x', 'y']) {
        assert.ok(
          Number.isInteger(after.main[key]) && Math.abs(after.main[key]) <= 32768,
          `${key}: ${after.main[key]}`,
        );
      }
    }
  } finally {
    home.remove();
  }
});

// Files another program (or a collaborator's script) leaves in the vault: none of them may
// block the shell, fill its memory or lead it out of the vault, and each is named.
test('the mirror refuses FIFOs, huge files and links in the vault by name, and stays responsive', async () => {
  const home = freshHome();
  const vault = join(home.home, 'vault');
  const secret = join(home.home, 'secret.md');
  mkdirSync(join(vault, '.tavelo'), { recursive: true });
  writeFileSync(secret, 'a private key');
  writeFileSync(join(vault, 'good.md'), '# Good\n');
  symlinkSync(secret, join(vault, 'linked.md'));
  symlinkSync(home.home, join(vault, 'linked-folder'));
  for (const fifo of ['pipe.md', 'plan.md.tmp', '.tavelo/index.json.tmp']) execFileSync('mkfifo', [join(vault, fifo)]);
  // Sparse: no disk is used, but reading it whole would take its length in memory.
  writeFileSync(join(vault, 'big.md'), '');
  truncateSync(join(vault, 'big.md'), 128 * 1024 * 1024);
  const id = '3f2c1a9e-7b4d-4c8e-9a1f-0d2e4b6c8a10';
  chooseFolders(home, [vault]);
  try {
    await withApp(home, async (call) => {
      assert.deepEqual(await call('mirror_set_vault', { vault }), { value: null });
      const { value: files } = await call('mirror_scan');
      const seen = Object.fromEntries(files.map((f) => [f.path, f.skipped ?? f.content]));
      assert.deepEqual(seen, {
        'good.md': '# Good\n',
        'big.md': 'it is larger than 16 MB',
        'linked.md': 'it is a link',
        'pipe.md': 'it is not a regular file',
      });
      const cases = [
        // A FIFO where the temporary file used to go, and one where the index's did.
        { name: 'plan.md', path: 'plan.md' },
        // A link or a FIFO under the note's name is never written through.
        { name: 'linked.md', path: 'linked-3f2c1a9e.md' },
        { name: 'pipe.md', path: 'pipe-3f2c1a9e.md' },
        // The longest name a folder takes still gets its temporary file.
        { name: `${'n'.repeat(252)}.md`, path: `${'n'.repeat(252)}.md` },
      ];
      for (const [n, c] of cases.entries()) {
        const note = id.slice(0, -1) + n;
        const content = `---\nid: ${note}\n---\nfrom ${c.name}\n`;
        const answer = await call('mirror_write_note', { id: note, preferredName: c.name, content });
        assert.equal(answer.value?.written, true, `${c.name}: ${JSON.stringify(answer)}`);
        assert.equal(answer.value.path.startsWith(c.path.slice(0, 20)), true, c.name);
        assert.equal(readFileSync(join(vault, answer.value.path), 'utf8'), content, c.name);
      }
      // Still answering.
      assert.deepEqual(await call('plugin:app|version'), { value: '0.24.1' });
    });
    assert.equal(readFileSync(secret, 'utf8'), 'a private key');
    assert.equal(lstatSync(join(vault, 'pipe.md')).isFIFO(), true);
    assert.equal(lstatSync(join(vault, 'plan.md.tmp')).isFIFO(), true);
  } finally {
    home.remove();
  }
});
