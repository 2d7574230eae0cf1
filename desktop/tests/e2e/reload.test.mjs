// A page load straight after a fresh start, while the first page is still creating its browser
// databases: the web view keeps the page it leaves in its back-forward cache, and a transaction
// that page left under way would hold the database for good. The notes page that follows must
// load the index and keep storing changes, every time.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { freshHome, waitFor, withApp } from './harness.mjs';

// The race is lost only now and then, so a number of fresh starts.
const STARTS = 10;

const UNTIL = `
  const until = async (what, check) => {
    for (let i = 0; i < 400; i++) {
      const value = await check();
      if (value) return value;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('timed out waiting for ' + what);
  };
`;

// The stored records of the index, counted through a connection of this script's own; a
// database held by a suspended page never answers this.
const COUNT = `
  const count = () => new Promise((resolve, reject) => {
    const open = indexedDB.open('tavelo:index');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const request = db.transaction('updates', 'readwrite').objectStore('updates').count();
      request.onsuccess = () => { db.close(); resolve(request.result); };
      request.onerror = () => { db.close(); reject(request.error); };
    };
  });
`;

// The tree has loaded, the database answers, and a folder made in the tree is stored.
const CHECK = `${UNTIL}${COUNT}
  (async () => {
    const tree = await until('the tree', () => {
      const t = document.querySelector('.note-tree.page');
      return t && !t.textContent.includes('Loading notes') && t;
    });
    const before = await Promise.race([count(), new Promise((r) => setTimeout(() => r('no answer'), 10000))]);
    if (typeof before !== 'number') return done({ error: 'the index database gives ' + before });
    [...tree.querySelectorAll('.tree-header button')].find((b) => b.textContent.trim() === 'New folder').click();
    const after = await until('the stored folder', async () => {
      const n = await count();
      return n > before && n;
    });
    done({ before, after });
  })().catch((e) => done({ error: String(e) }));
`;

test('the notes page loads and stores its index after a page load straight after a fresh start', async () => {
  for (let start = 1; start <= STARTS; start++) {
    const home = freshHome();
    try {
      await withApp(home, async (_call, run, session) => {
        await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes' });
        // The script must run in the new page, not in the one being left.
        await waitFor('the notes page', () =>
          session.execute(`return location.pathname === '/notes' && document.readyState === 'complete'`),
        );
        const result = await run(CHECK);
        assert.equal(result.error, undefined, `start ${start}: ${result.error}`);
        assert.ok(result.after > result.before, `start ${start}: ${JSON.stringify(result)}`);
      });
    } finally {
      home.remove();
    }
  }
});
