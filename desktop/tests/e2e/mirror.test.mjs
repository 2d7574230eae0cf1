// The vault mirror in the real shell: the folder is chosen in the desktop's folder dialog (the
// file-chooser portal, as on a desktop that has one), a note typed on the keyboard appears there
// as a file with frontmatter, another program's edit of the file reaches the open note, and a
// file deleted there is reported while its note stays.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { findApp, freshHome, pointer, root, startFilePortal, typeText, waitFor, withApp } from './harness.mjs';

const shots = join(root, 'artifacts/mirror');
const DIALOG_TITLE = 'Choose a folder to mirror notes into';
const EDITOR_TEXT = `return document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() ?? null`;
const MIRROR_TEXT = `return document.querySelector('.mirror')?.innerText ?? null`;

const markdownFiles = (vault) => readdirSync(vault).filter((name) => name.endsWith('.md'));

/** Chooses `vault` in the Local files controls and waits for its first reconcile; the app's pid. */
async function chooseVault(session, portal, home, vault) {
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
  await waitFor('the Local files controls', async () =>
    (await session.execute(MIRROR_TEXT))?.includes('Mirror your markdown notes to a folder'),
  );
  await new Promise((r) => setTimeout(r, 500));
  const pid = findApp(home.home);
  portal.answer(vault);
  await session.execute(
    `[...document.querySelectorAll('.mirror button')].find((b) => b.textContent.includes('Choose folder')).click()`,
  );
  await waitFor('the reconcile of the chosen folder', async () =>
    /up to date|saved 1 note/i.test((await session.execute(MIRROR_TEXT)) ?? ''),
  );
  return pid;
}

/** Opens a new note and puts the caret in its editor with a real click. */
async function openNewNote(session, pid) {
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
  await waitFor('the new note', async () => /\/notes\/[0-9a-f-]{36}$/.test(await session.url()));
  await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
  pointer.click(pid, 700, 300);
}

/**
 * Runs `run` in a fresh home whose desktop has a file-chooser portal, with an empty folder `name`
 * in it for the vault; the portal and the home go when it ends.
 */
async function withVaultHome(name, run) {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  const vault = join(home.home, name);
  mkdirSync(vault);
  try {
    await run({ portal, home, vault });
  } finally {
    portal.stop();
    home.remove();
  }
}

test('a vault chosen in the folder dialog mirrors a typed note and takes in outside edits', () => withVaultHome('Notes vault', async ({ portal, home, vault }) => {
  await withApp(home, async (_call, _run, session) => {
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
    await waitFor('the Local files controls', async () =>
      (await session.execute(MIRROR_TEXT))?.includes('Mirror your markdown notes to a folder'),
    );
    mkdirSync(shots, { recursive: true });
    // The first paint of the page may still be on its way.
    await new Promise((r) => setTimeout(r, 500));
    writeFileSync(join(shots, 'local-files-no-folder.png'), await session.screenshot());

    const pid = findApp(home.home);
    portal.answer(vault);
    await session.execute(
      `[...document.querySelectorAll('.mirror button')].find((b) => b.textContent.includes('Choose folder')).click()`,
    );
    await waitFor('the folder dialog', () => portal.openDialogs().length > 0);
    assert.deepEqual(portal.openDialogs(), [`${DIALOG_TITLE}\tdirectory`]);
    // The welcome note of the fresh start is the one note there is, so it is saved there.
    await waitFor('the reconcile of the chosen folder', async () =>
      /Your notes and the folder are up to date\.|saved 1 note to the folder/i.test(
        (await session.execute(MIRROR_TEXT)) ?? '',
      ),
    );
    assert.match(await session.execute(MIRROR_TEXT), new RegExp(`Mirroring to ${vault}`));
    assert.deepEqual(readdirSync(join(vault, '.tavelo')).sort(), ['index.json', 'token-key', 'trash']);

    // A note typed on the real keyboard.
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
    const url = await waitFor('the new note', async () => {
      const now = await session.url();
      return /\/notes\/[0-9a-f-]{36}$/.test(now) && now;
    });
    const id = url.split('/').pop();
    await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
    pointer.click(pid, 700, 300);
    typeText(pid, '# Trip plan\nbring socks');
    const file = join(vault, 'trip-plan.md');
    await waitFor('the note file', () => existsSync(file) && readFileSync(file, 'utf8').endsWith('bring socks'));
    const [opening, idLine, createdLine, closing, ...body] = readFileSync(file, 'utf8').split('\n');
    assert.equal(opening, '---');
    assert.equal(idLine, `id: ${id}`);
    assert.match(createdLine, /^created: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(closing, '---');
    assert.deepEqual(body, ['# Trip plan', 'bring socks']);
    assert.deepEqual(
      markdownFiles(vault).filter((name) => name !== 'write-markdown-together.md'),
      ['trip-plan.md'],
    );

    // Another program edits the file: the open note follows, and so does its title.
    const edited = `---\n${idLine}\n${createdLine}\ntags: travel\n---\n# Trip plan\nbring socks and a hat`;
    writeFileSync(file, edited);
    await waitFor('the outside edit in the note', async () =>
      (await session.execute(EDITOR_TEXT)) === '# Trip plan\nbring socks and a hat',
    );
    // Nothing was merged away, so the file is left as the other program wrote it.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(readFileSync(file, 'utf8'), edited);

    // The file is deleted in the vault while the controls are shown: reported, note kept.
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
    await waitFor('the reconcile on the settings page', async () =>
      (await session.execute(MIRROR_TEXT))?.includes('Your notes and the folder are up to date.'),
    );
    rmSync(file);
    await waitFor('the removal to be reported', async () =>
      (await session.execute(MIRROR_TEXT))?.includes(
        '1 file was removed from the folder outside Tavelo. The note is still here.',
      ),
    );
    assert.match(
      await session.execute(MIRROR_TEXT),
      /A file was removed from the folder outside Tavelo\. The note is still here\./,
    );
    assert.match(await session.execute(`return document.querySelector('#app-sidebar').textContent`), /Trip plan/);
    writeFileSync(join(shots, 'local-files.png'), await session.screenshot());
    assert.equal(existsSync(file), false, 'the note never deletes or rewrites on its own');

    // The note is all there, and the next reconcile gives it its file again.
    await session.cmd('POST', '/url', { url });
    await waitFor('the note', async () => (await session.execute(EDITOR_TEXT)) === '# Trip plan\nbring socks and a hat');
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
    await waitFor('the file written again', () => existsSync(file));
    assert.match(readFileSync(file, 'utf8'), /\ntags: travel\n---\n# Trip plan\nbring socks and a hat$/);
  });
}));

// The short seeded form of the mirror's model test, in the real shell: real keys typed into an
// open note between other programs' writes of several kinds, a restart, and at the end every
// marker is in a vault file or the vault's trash (every note has its file after the reconcile).
test('typing and other programs’ writes at once lose no marker', () => withVaultHome('vault', async ({ portal, home, vault }) => {
  const markers = [];
  const mark = () => {
    const m = `mark${markers.length}x`;
    markers.push(m);
    return m;
  };
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  await withApp(home, async (_call, _run, session) => {
    const pid = await chooseVault(session, portal, home, vault);
    await openNewNote(session, pid);
    const file = join(vault, 'model.md');
    // The other programs here read the file and write it back whole, as editors do: one that
    // read it just before the app wrote a keystroke and wrote just after would drop that key
    // itself (the app sees a file without it and takes that as the program's edit). So they
    // act once the keys typed so far are in the vault, as a person's editor would have read them.
    const typed = (marker) =>
      waitFor(`${marker} in a file`, () =>
        markdownFiles(vault).some((name) => {
          try {
            return readFileSync(join(vault, name), 'utf8').includes(marker);
          } catch {
            return false; // moved away meanwhile
          }
        }),
      );
    const first = mark();
    typeText(pid, `# Model\n${first}\n`);
    await typed(first);
    for (let step = 0; step < 16; step++) {
      const pick = Math.floor(next() * 6);
      if (pick <= 1) {
        const marker = mark();
        typeText(pid, `${marker}\n`);
        await typed(marker);
      } else if (pick === 2) {
        writeFileSync(file, `${readFileSync(file, 'utf8')}${mark()}\n`); // in place
      } else if (pick === 3) {
        const text = readFileSync(file, 'utf8'); // an editor's save by rename
        writeFileSync(`${file}.swp`, `${text}${mark()}\r\n`);
        renameSync(`${file}.swp`, file);
      } else if (pick === 4) {
        const text = readFileSync(file, 'utf8'); // truncated, closed, written again
        writeFileSync(file, '');
        writeFileSync(file, `${text}${mark()}\n`);
      } else {
        writeFileSync(join(vault, `new-${step}.md`), `${mark()}\n`); // a new file without frontmatter
      }
      await new Promise((r) => setTimeout(r, 150 + Math.floor(next() * 400)));
    }
  });
  // A restart: the reconcile at the start takes in whatever the last run had not.
  await withApp(home, async (_call, _run, session) => {
    await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
    await waitFor('the reconcile after the restart', async () =>
      /Mirroring to/.test((await session.execute(MIRROR_TEXT)) ?? '') &&
      /up to date|saved|picked up|added/i.test((await session.execute(MIRROR_TEXT)) ?? ''),
    );
    const everything = () => {
      let all = '';
      for (const folder of [vault, join(vault, '.tavelo/trash')]) {
        for (const name of readdirSync(folder)) {
          if (name.endsWith('.md')) all += readFileSync(join(folder, name), 'utf8');
        }
      }
      return all;
    };
    await waitFor('every marker in the vault', () => markers.every((m) => everything().includes(m)), 20000).catch(
      () => {},
    );
    const lost = markers.filter((m) => !everything().includes(m));
    console.log(`# mirror model in the shell: 1 run, 16 operations, ${markers.length} markers, ${lost.length} lost`);
    if (lost.length > 0) console.log(`# the vault and its trash held:\n${JSON.stringify(everything())}`);
    assert.deepEqual(lost, []);
  });
}));

// A file of two megabytes is merged in the page's worker: keys typed while it works are kept,
// and every edit of the file reaches the note.
test('a large file merged while typing keeps the keys and the file’s edits', () => withVaultHome('vault', async ({ portal, home, vault }) => {
  const lines = Array.from({ length: 40000 }, (_, i) => `line ${i} of the long note, with words to fill it up`);
  const file = join(vault, 'long.md');
  // The file's frontmatter as the mirror wrote it, and a body of the given lines.
  const withBody = (body) => {
    const text = readFileSync(file, 'utf8');
    const end = text.indexOf('\n---\n') + '\n---\n'.length;
    return text.slice(0, end) + body.join('\n') + '\n';
  };
  await withApp(home, async (_call, _run, session) => {
    const pid = await chooseVault(session, portal, home, vault);
    await openNewNote(session, pid);
    // Whatever the page's policy refuses is reported to the page; the workers the page starts,
    // and their answers, are counted.
    await session.execute(`
      window.__refused = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__refused.push(e.violatedDirective + ' ' + e.blockedURI));
      window.__workers = [];
      window.__answers = 0;
      const Started = window.Worker;
      window.Worker = class extends Started {
        constructor(url, options) {
          super(url, options);
          window.__workers.push(String(url));
          this.addEventListener('message', () => window.__answers++);
        }
      };`);
    typeText(pid, '# Long\n');
    await waitFor('the note file', () => existsSync(file) && readFileSync(file, 'utf8').endsWith('# Long\n'));

    // Another program makes it long.
    writeFileSync(file, withBody(['# Long', ...lines]));
    await waitFor(
      'the long text in the note',
      async () => (await session.execute(`${EDITOR_TEXT.replace('return ', 'const t = ')}; return t?.length;`)) > 2e6,
      60000,
    );
    await waitFor('the note to settle', () => readFileSync(file, 'utf8').endsWith(`${lines[39999]}\n`), 60000);

    // It edits lines all through the file, and keys are typed at once and while it merges.
    const edited = ['# Long', ...lines];
    const fileMarkers = [];
    for (let i = 1000; i < 40000; i += 2000) {
      edited[i] = `${lines[i - 1]} FILE${i}x`;
      fileMarkers.push(`FILE${i}x`);
    }
    edited.splice(30001, 1);
    pointer.click(pid, 700, 300);
    writeFileSync(file, withBody(edited));
    const typed = [];
    for (let k = 0; k < 8; k++) {
      typed.push(`typed${k}x`);
      typeText(pid, ` typed${k}x`);
      await new Promise((r) => setTimeout(r, 250));
    }
    const noteHasAll = async () => {
      const text = await session.execute(EDITOR_TEXT);
      return [...fileMarkers, ...typed].every((m) => text?.includes(m)) && !text.includes(`${lines[30000]}\n`);
    };
    await waitFor('the typed keys and the file’s edits in the note', noteHasAll, 60000).catch(async (error) => {
      const note = (await session.execute(EDITOR_TEXT)) ?? '';
      const onDisk = readFileSync(file, 'utf8');
      const missing = (text) => [...fileMarkers, ...typed].filter((m) => !text.includes(m));
      console.log(`# missing in the note: ${missing(note)}; in the file: ${missing(onDisk)}`);
      console.log(`# note ${note.length} chars, file ${onDisk.length}; ${await session.execute(MIRROR_TEXT)}`);
      writeFileSync(join(shots, 'large-merge-failed.png'), await session.screenshot());
      throw error;
    });
    await waitFor(
      'the note’s file with both',
      () => [...fileMarkers, ...typed].every((m) => readFileSync(file, 'utf8').includes(m)),
      60000,
    );
    const text = await session.execute(EDITOR_TEXT);
    // Each typed once, one after the other where the caret was.
    for (const m of [...fileMarkers, ...typed]) assert.equal(text.split(m).length, 2, `${m} once`);
    assert.match(text, / typed0x typed1x typed2x typed3x typed4x typed5x typed6x typed7x/);
    // The worker came from the app's own files, which the page's policy allows.
    assert.deepEqual(await session.execute('return window.__refused'), []);
    const workers = await session.execute('return window.__workers');
    assert.equal(workers.length, 1, 'one merge worker for the page');
    assert.match(workers[0], /^tavelo:\/\/localhost\/_app\/immutable\/workers\/merge-worker-[\w-]+\.js$/);
    // The long text's merge, and the edits' (more when a refused write merged too).
    assert.ok((await session.execute('return window.__answers')) >= 2);
  });
}));
