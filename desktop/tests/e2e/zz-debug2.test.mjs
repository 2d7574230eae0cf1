import { test } from 'node:test';
import { findApp, freshHome, pointer, waitFor, withApp, windowState } from './harness.mjs';
test('debug', async () => {
  const home = freshHome();
  await withApp(home, async (call, run, session) => {
    const pid = findApp(home.home);
    await session.cmd('POST', '/window/rect', { width: 800, height: 600 });
    await waitFor('the narrow window', () => windowState(pid).geometry === '800x600+0+0');
    await new Promise((r) => setTimeout(r, 1000));
    console.log('hit', await session.execute(`const e = document.elementFromPoint(400, 20); return [e.tagName, e.className, getComputedStyle(document.querySelector('.main-header')).pointerEvents]`));
    pointer.press(pid, 400, 20);
    await new Promise((r) => setTimeout(r, 1000));
    pointer.move(pid, 50, 30);
    await new Promise((r) => setTimeout(r, 1000));
    console.log('geom', windowState(pid).geometry);
    pointer.release(pid);
  });
  home.remove();
});
