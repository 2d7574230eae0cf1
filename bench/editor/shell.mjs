// Keystroke to the next frame in the raw editor of the real shell's web view, on a 1 MB note,
// with real key presses through XTEST. Runs under an X server (editor.sh starts one).
//   node shell.mjs
import {
	freshHome,
	findApp,
	pointer,
	typeText,
	waitFor,
	withApp
} from '../../desktop/tests/e2e/harness.mjs';
import { INSTALL_PROBE, bigNote, header, report } from './figures.mjs';

const KEYSTROKES = 150;

const home = freshHome();
try {
	await withApp(home, async (_call, _run, session) => {
		await session.cmd('POST', '/url', { url: 'tavelo://localhost/notes/new' });
		await waitFor('the editor', () =>
			session.execute(`return Boolean(document.querySelector('.cm-content')?.cmTile)`)
		);
		const text = bigNote();
		await session.execute(
			`const { view } = document.querySelector('.cm-content').cmTile.root;
			 view.dispatch({ changes: { from: 0, insert: arguments[0] }, userEvent: 'input.paste' });
			 const at = Math.floor(view.state.doc.length / 2);
			 view.dispatch({ selection: { anchor: at }, scrollIntoView: true });`,
			[text]
		);
		await new Promise((r) => setTimeout(r, 1500));
		await session.execute(`(${INSTALL_PROBE})()`);
		const pid = findApp(home.home);
		// The window takes the keyboard once clicked; the click lands in the editor's text.
		pointer.click(pid, 700, 400);
		await new Promise((r) => setTimeout(r, 300));
		await session.execute(`window.__keyLatency = []; window.__inputLatency = []`);
		for (let i = 0; i < KEYSTROKES; i++) {
			typeText(pid, 'abcdefghij'[i % 10]);
			await waitFor(
				'the keystroke',
				async () => (await session.execute(`return window.__keyLatency.length`)) > i,
				5000
			);
		}
		const rounds = await session.execute(`return window.__keyLatency`);
		const fromInput = await session.execute(`return window.__inputLatency`);
		console.log(`shell web view, note of ${text.length} characters`);
		header();
		report('keystroke to next frame, shell, alone', rounds);
		report('  (from the input event)', fromInput);
	});
} finally {
	home.remove();
}
