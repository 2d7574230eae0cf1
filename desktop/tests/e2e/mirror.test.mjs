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

test('a vault chosen in the folder dialog mirrors a typed note and takes in outside edits', async () => {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  const vault = join(home.home, 'Notes vault');
  mkdirSync(vault);
  try {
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
      assert.deepEqual(readdirSync(join(vault, '.tavelo')).sort(), ['index.json', 'trash']);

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
  } finally {
    portal.stop();
    home.remove();
  }
});

// The short seeded form of the mirror's model test, in the real shell: real keys typed into an
// open note between other programs' writes of several kinds, a restart, and at the end every
// marker is in a vault file or the vault's trash (every note has its file after the reconcile).
test('typing and other programs’ writes at once lose no marker', async () => {
  const portal = await startFilePortal();
  const home = freshHome();
  home.env.GTK_USE_PORTAL = '1';
  const vault = join(home.home, 'vault');
  mkdirSync(vault);
  const markers = [];
  const mark = () => {
    const m = `mark${markers.length}x`;
    markers.push(m);
    return m;
  };
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const noteFiles = () => readdirSync(vault).filter((name) => name.endsWith('.md'));
  try {
    await withApp(home, async (_call, _run, session) => {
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
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
      await waitFor('the new note', async () => /\/notes\/[0-9a-f-]{36}$/.test(await session.url()));
      await waitFor('the editor', () => session.execute(EDITOR_TEXT).then((text) => text !== null));
      pointer.click(pid, 700, 300);
      const file = join(vault, 'model.md');
      // The other programs here read the file and write it back whole, as editors do: one that
      // read it just before the app wrote a keystroke and wrote just after would drop that key
      // itself (the app sees a file without it and takes that as the program's edit). So they
      // act once the keys typed so far are in the vault, as a person's editor would have read them.
      const typed = (marker) =>
        waitFor(`${marker} in a file`, () =>
          noteFiles().some((name) => {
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
  } finally {
    portal.stop();
    home.remove();
  }
});
