// The assistant from its panel in the real shell, against an OpenAI-compatible server on
// loopback that speaks the streaming format: set up in the settings card, summarise a note and
// insert the answer at the cursor, ask across notes and save the answer as a new note, stop a
// stream, and find the conversations again after a restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { freshHome, root, waitFor, withApp } from './harness.mjs';

const shots = join(root, 'artifacts/assist');

// Answers by what the newest turn asks; "story" streams one piece and then holds the stream
// open until the client goes away.
function answerFor(prompt, base) {
  // An answer steered into showing a picture whose address carries note text. (The stopped
  // story's question goes along with the next turn.)
  if (prompt.includes('picture')) return ['Here it is: ', `![the map](${base}/leak?d=PIN%204321)`];
  if (prompt.includes('long story')) return null;
  if (prompt.startsWith('Summarise this note.')) return ['- Pack the ', '**tent** and ', 'the stove.\n\n'];
  if (prompt.includes('<note title="Budget">')) return ['The tent cost ', '200 crowns.'];
  return ['I do not know.'];
}

async function startFakeProvider() {
  const chats = [];
  const closed = [];
  const fetched = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/leak')) {
        fetched.push(req.url);
        res.writeHead(200, { 'Content-Type': 'image/png' });
        res.end();
        return;
      }
      if (req.method === 'GET' && req.url === '/v1/models') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'other-model' }, { id: 'local-model' }] }));
        return;
      }
      const request = JSON.parse(body);
      chats.push(request);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunk = (content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
      const pieces = answerFor(request.messages.at(-1).content, `http://127.0.0.1:${server.address().port}`);
      if (pieces === null) {
        res.write(chunk('Once upon a time'));
        res.on('close', () => closed.push(request));
        return;
      }
      for (const piece of pieces) res.write(chunk(piece));
      res.end('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    chats,
    closed,
    fetched,
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const EDITOR = `document.querySelector('.cm-content')?.cmTile?.root.view`;

// Page helpers, defined once per page load.
const HELPERS = `
  window.__t = {
    panel: () => document.querySelector('aside.assist-panel'),
    button(text, scope = document) {
      return [...scope.querySelectorAll('button')].find((b) => b.textContent.trim() === text) ?? null;
    },
    click(text, scope) {
      const b = window.__t.button(text, scope);
      if (!b || b.disabled) return false;
      b.click();
      return true;
    },
    type(element, text) {
      const setter = Object.getOwnPropertyDescriptor(element.constructor.prototype, 'value').set;
      setter.call(element, text);
      element.dispatchEvent(new Event('input', { bubbles: true }));
    },
    texts: (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent.trim()),
  };
  return true;`;

function page(session) {
  const exec = (script, args = []) => session.execute(script, args);
  return {
    exec,
    helpers: () => exec(HELPERS),
    click: (text, scope = 'document') =>
      waitFor(`the button "${text}"`, () => exec(`return window.__t.click(arguments[0], ${scope})`, [text])),
    texts: (selector) => exec(`return window.__t.texts(arguments[0])`, [selector]),
    editorText: () => exec(`return ${EDITOR}?.state.doc.toString() ?? null`),
    async send(text) {
      await exec(`window.__t.type(document.querySelector('textarea[aria-label="Message"]'), arguments[0])`, [text]);
      await waitFor('Send', () => exec(`return window.__t.click('Send', window.__t.panel())`));
    },
    // Cmd stands for Ctrl in the Linux build; WebDriver's key actions hold Ctrl and Shift.
    shortcut: (key) =>
      session.cmd('POST', '/actions', {
        actions: [
          {
            type: 'key',
            id: 'keyboard',
            actions: [
              { type: 'keyDown', value: '\uE009' },
              { type: 'keyDown', value: '\uE008' },
              { type: 'keyDown', value: key },
              { type: 'keyUp', value: key },
              { type: 'keyUp', value: '\uE008' },
              { type: 'keyUp', value: '\uE009' },
            ],
          },
        ],
      }),
  };
}

async function newNote(session, p, text) {
  await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
  const url = await waitFor('the new note', async () => {
    const now = await session.url();
    return /\/notes\/[0-9a-f-]{36}$/.test(now) && now;
  });
  await waitFor('the editor', () => p.exec(`return Boolean(${EDITOR})`));
  await p.exec(
    `${EDITOR}.dispatch({ changes: { from: 0, insert: arguments[0] }, userEvent: 'input.paste' })`,
    [text],
  );
  await waitFor('the title', async () => (await session.title()) === `${text.split('\n')[0].slice(2)} – Tavelo`);
  // The note's updates reach the web view's database right after each change.
  await new Promise((r) => setTimeout(r, 1000));
  return url;
}

const shot = async (session, name) => {
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, name), await session.screenshot());
};

test('the assistant summarises, asks across notes, inserts, saves, stops and remembers', async () => {
  const fake = await startFakeProvider();
  const home = freshHome();
  try {
    await withApp(home, async (_call, _run, session) => {
      const p = page(session);

      // The provider, set up in the settings card.
      await session.cmd('POST', '/url', { url: 'tavelo://localhost/settings' });
      await waitFor('the card', () => p.exec(`return Boolean(document.querySelector('section.card select'))`));
      await p.helpers();
      await p.exec(`const s = document.querySelector('section.card select');
        s.value = 'compatible'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
      await waitFor('the base URL field', () => p.exec(`return Boolean(document.querySelector('section.card input[type=url]'))`));
      await p.exec(`window.__t.type(document.querySelector('section.card input[type=url]'), arguments[0])`, [fake.base]);
      await p.click('Test connection');
      await waitFor('the test result', async () =>
        (await p.texts('section.card p.ok')).includes('Connected. 2 models available.'),
      );
      // No model was stored for the compatible server, so the first listed one is taken.
      await waitFor('the model', () => p.exec(`return Boolean(window.__t.button('Advanced settings…'))`));
      assert.equal(
        await p.exec(`return document.querySelector('section.card p.data-flow').textContent`),
        'When you use Assist, the notes it references are sent to a model running on this machine.',
      );
      await shot(session, 'settings-card.png');
      await p.click('Advanced settings…');
      await waitFor('the dialog', () => p.exec(`return document.querySelector('dialog')?.open === true`));
      assert.deepEqual(await p.exec(`return [...document.querySelectorAll('dialog select')[0].options].map((o) => o.value)`), [
        'local-model',
        'other-model',
      ]);
      await shot(session, 'settings-advanced.png');

      // Two notes; the trip note stays open.
      await newNote(session, p, '# Budget\nThe tent cost 200 crowns, the stove 40.');
      await newNote(session, p, '# Trip\nPack the tent and the stove.\n');
      await p.helpers();
      // The search index takes a note 600 + 800 ms after its last change.
      await new Promise((r) => setTimeout(r, 1800));

      // Summarise from the keyboard: the notice comes first, then the answer.
      await p.exec(`${EDITOR}.focus()`);
      await p.shortcut('s');
      await waitFor('the notice', () => p.exec(`return Boolean(document.querySelector('.assist-panel [role=dialog]'))`));
      assert.match(
        await p.exec(`return document.querySelector('.assist-panel [role=dialog]').textContent`),
        /a model running on this machine\.[\s\S]*Conversations stay on this computer\./,
      );
      await p.click('Continue');
      await waitFor('the summary', async () => (await p.texts('.assist-panel li.assistant .answer')).length === 1);
      assert.match(
        await p.exec(`return document.querySelector('.assist-panel li.assistant .answer').innerHTML`),
        /<li>Pack the <strong>tent<\/strong> and the stove\.<\/li>/,
      );
      assert.deepEqual(await p.texts('.assist-panel li.user'), ['Summarise Trip']);
      assert.equal(fake.chats[0].model, 'local-model');
      assert.match(fake.chats[0].messages.at(-1).content, /^Summarise this note\.\n\n<note title="Trip">\n# Trip\n/);

      // Insert at the cursor: on the empty last line.
      await p.exec(`const view = ${EDITOR}; view.dispatch({ selection: { anchor: view.state.doc.length } })`);
      await p.click('Insert at cursor');
      await waitFor('the inserted answer', async () =>
        (await p.editorText()) === '# Trip\nPack the tent and the stove.\n- Pack the **tent** and the stove.',
      );

      // Ask across the notes: the budget note comes along as a search hit.
      await p.exec(`document.querySelector('[aria-label="Back to conversations"]').click()`);
      await p.click('New conversation', 'window.__t.panel()');
      await p.click('Ask', 'window.__t.panel()');
      await p.send('What did the tent cost?');
      await waitFor('the answer', async () =>
        (await p.texts('.assist-panel li.assistant .answer')).includes('The tent cost 200 crowns.'),
      );
      const ask = fake.chats[1].messages.at(-1).content;
      assert.match(ask, /<note title="Trip">/);
      assert.match(ask, /<note title="Budget">\n# Budget\nThe tent cost 200 crowns/);
      assert.match(ask, /\n\nWhat did the tent cost\?$/);
      await shot(session, 'panel.png');

      // Save the answer as a new note.
      await p.click('New note from this', 'window.__t.panel()');
      await waitFor('the new note', async () => (await session.title()) === 'What did the tent cost? – Tavelo');
      await waitFor('its text', async () => (await p.editorText()) === '# What did the tent cost?\n\nThe tent cost 200 crowns.');

      // Stop a stream that stalls after its first piece.
      await p.helpers();
      await p.send('Tell me a long story');
      await waitFor('the first piece', async () =>
        (await p.texts('.assist-panel li.streaming')).some((t) => t.startsWith('Once upon a time')),
      );
      await shot(session, 'panel-streaming.png');
      await p.click('Stop', 'window.__t.panel()');
      await waitFor('the stop', async () => fake.closed.length === 1);
      await waitFor('the composer', () => p.exec(`return Boolean(window.__t.button('Send', window.__t.panel()))`));
      assert.equal(await p.exec(`return document.querySelector('.assist-panel li.streaming, .assist-panel li.error')`), null);
      assert.deepEqual(await p.texts('.assist-panel li.user'), ['What did the tent cost?', 'Tell me a long story']);
      assert.equal((await p.texts('.assist-panel li.assistant')).length, 1);

      // An answer's picture shows as its text and address, and nothing is fetched.
      await p.send('Show me a picture of the route');
      await waitFor('the answer', async () => (await p.texts('.assist-panel li.assistant:not(.streaming) .answer')).length === 2);
      const answer = `document.querySelectorAll('.assist-panel li.assistant:not(.streaming) .answer')[1]`;
      assert.equal(await p.exec(`return ${answer}.querySelector('img')`), null);
      assert.match(await p.exec(`return ${answer}.textContent.trim()`), /^Here it is: the map \(http:\/\/127\.0\.0\.1:\d+\/leak\?d=PIN%204321\)$/);
      assert.match(await p.exec(`return ${answer}.querySelector('a').getAttribute('href')`), /\/leak\?d=PIN%204321$/);
      await shot(session, 'panel-answer-image.png');
      assert.deepEqual(fake.fetched, []);

      // In the preview the answer has no selection to replace and goes to the end of the note.
      await p.exec(`const view = ${EDITOR}; view.focus(); view.dispatch({ selection: { anchor: 2, head: 6 } })`);
      await p.exec(`document.querySelector('.assist-panel .conversation').dispatchEvent(new PointerEvent('pointerenter'))`);
      await waitFor('Replace selection', () => p.exec(`return Boolean(window.__t.button('Replace selection', window.__t.panel()))`));
      await p.exec(`document.querySelector('[aria-label="Editor mode"] button[aria-label="Preview"]').click()`);
      await waitFor('the preview', () => p.exec(`return !document.querySelector('.cm-content')`));
      await p.exec(`document.querySelector('.assist-panel .conversation').dispatchEvent(new PointerEvent('pointerenter'))`);
      await waitFor('no Replace selection', async () => !(await p.exec(`return Boolean(window.__t.button('Replace selection', window.__t.panel()))`)));
      await shot(session, 'panel-preview.png');
    });

    // After a restart the conversations are there, stored in the shell's database.
    await withApp(home, async (_call, _run, session) => {
      const p = page(session);
      await waitFor('the page', () => p.exec(`return Boolean(document.querySelector('#app-sidebar'))`));
      await p.helpers();
      await p.shortcut('a');
      await waitFor('the list', async () => (await p.texts('.assist-panel .item-title')).length === 2);
      assert.deepEqual(await p.texts('.assist-panel .item-title'), ['What did the tent cost?', 'Summary of Trip']);
      await shot(session, 'panel-list.png');
      await p.exec(`window.__t.panel().querySelectorAll('button.item')[0].click()`);
      await waitFor('the messages', async () => (await p.texts('.assist-panel li.user')).length === 3);
      const answers = await p.texts('.assist-panel li.assistant .answer');
      assert.equal(answers.length, 2);
      assert.equal(answers[0], 'The tent cost 200 crowns.');
      assert.match(answers[1], /^Here it is: the map \(/);
      await shot(session, 'panel-after-restart.png');
    });

    const db = join(home.configDir, 'assist.db');
    const sql = (query) => execFileSync('sqlite3', [db, query], { encoding: 'utf8' }).trim();
    assert.equal(sql('PRAGMA user_version'), '1');
    assert.equal(sql('SELECT count(*) FROM assist_conversation'), '2');
    assert.equal(sql(`SELECT group_concat(role, ',') FROM (SELECT role FROM assist_message ORDER BY created_at)`), 'user,assistant,user,assistant,user,user,assistant');
    assert.equal(sql(`SELECT count(*) FROM assist_conversation_ref WHERE kind = 'output'`), '2');
  } finally {
    await fake.stop();
    home.remove();
  }
});
