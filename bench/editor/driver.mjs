// The note page on a 1 MB note, in the browser build in headless Chromium against the
// development account server and relay: keystroke to the next frame in the raw editor, alone
// and while a collaborator types into the same note; the longest stretch the page is busy in
// the seconds after a keystroke; opening the note to an editable editor; switching between raw
// and preview.
//   node driver.mjs   (needs web/build-browser)
// Figures are printed, never judged; exits non-zero only when the bench could not run.
import { startDeployment, deploymentContext } from '../../web/e2e/harness.mjs';
import { RelayPeer } from '../../web/e2e/relay-peer.mjs';
import { INSTALL_PROBE, bigNote, header, report } from './figures.mjs';

const KEYSTROKES = 300;
const OPENS = 8;
const SWITCHES = 8;
const PARSE_SETTLE_MS = 2000;
const START_SETTLE_MS = 3000;
const BLOCK_ROUNDS = 6;
const BLOCK_WATCH_MS = 2500;
const FIRST_SWITCHES = 3;
const FIRST_SWITCH_AFTER_MS = 5000;

const view = (page) =>
	page.waitForFunction(() => document.querySelector('.cm-content')?.cmTile?.root.view);

async function signUp(page, api) {
	return page.evaluate(async (api) => {
		const response = await fetch(api + '/api/auth/sign-up/email', {
			method: 'POST',
			credentials: 'include',
			headers: { 'content-type': 'application/json' },
			body: JSON.stringify({
				email: `bench-${Date.now()}@example.test`,
				password: 'correct horse 2',
				name: 'Bench'
			})
		});
		const { user } = await response.json();
		return { id: user.id, token: response.headers.get('set-auth-token') };
	}, api);
}

async function typeKeys(page, count) {
	await page.evaluate(() => {
		window.__keyLatency = [];
		window.__inputLatency = [];
	});
	for (let i = 0; i < count; i++) {
		await page.keyboard.type(i % 40 === 39 ? ' ' : 'abcdefghij'[i % 10]);
		await page.waitForFunction((n) => window.__keyLatency.length >= n, i + 1);
	}
	return page.evaluate(() => ({ key: window.__keyLatency, input: window.__inputLatency }));
}

/** Both rows of a round of keystrokes: from the keydown (the figure) and from `input`. */
function reportKeys(name, { key, input }) {
	report(name, key);
	report(`  (from the input event)`, input);
}

const deployment = await startDeployment();
try {
	const context = await deploymentContext(deployment, {
		viewport: { width: 1200, height: 800 }
	});
	const page = await context.newPage();
	page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
	const { site, relay } = deployment;
	await page.goto(site.url + '/');
	const user = await signUp(page, deployment.accounts.url);

	// The big note, and a small one to come from when it is opened.
	await page.goto(site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	const otherId = page.url().split('/').pop();
	await page.keyboard.type('# Elsewhere');
	await page.goto(site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	const id = page.url().split('/').pop();
	await view(page);
	const text = bigNote();
	await page.evaluate((text) => {
		const { view } = document.querySelector('.cm-content').cmTile.root;
		view.dispatch({
			changes: { from: 0, insert: text },
			userEvent: 'input.paste'
		});
	}, text);
	await page.waitForTimeout(1500);
	console.log(`chromium ${context.browser()?.version() ?? ''}, note of ${text.length} characters`);
	header();

	// For scale: the same keystrokes in a note of one line, on this machine as loaded as it is.
	// Timed once the page's start-up work (the search index's first build reads and indexes
	// the big note too) has settled, as the rounds on the big note are.
	await page.goto(`${site.url}/notes/${otherId}`);
	await view(page);
	await page.waitForTimeout(START_SETTLE_MS);
	await page.evaluate(INSTALL_PROBE);
	await page.locator('.cm-content').click();
	await page.keyboard.press('End');
	reportKeys('keystroke to next frame, one-line note', await typeKeys(page, KEYSTROKES / 3));
	await page.goto(`${site.url}/notes/${id}`);
	await page.waitForFunction(
		(length) => document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.length >= length,
		text.length
	);

	// Keystrokes in the middle of the note, alone. After the jump there the editor parses the
	// half megabyte before it in idle time (and in every keystroke's update until done); the
	// timed keys start once that has settled, as they would a moment after scrolling there.
	const middle = async () => {
		await page.evaluate(() => {
			const { view } = document.querySelector('.cm-content').cmTile.root;
			const at = Math.floor(view.state.doc.length / 2);
			view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
			view.focus();
		});
		await page.waitForTimeout(PARSE_SETTLE_MS);
	};
	await page.evaluate(INSTALL_PROBE);
	await middle();
	reportKeys('keystroke to next frame, alone', await typeKeys(page, KEYSTROKES));

	// The same with a collaborator typing near the start of the note at the same time.
	const peer = await RelayPeer.join(relay.url, id, user.token);
	let typing = true;
	const collaborator = (async () => {
		let n = 0;
		while (typing) {
			peer.text.insert(Math.min(200 + n, peer.text.length), 'xyz'[n++ % 3]);
			await new Promise((r) => setTimeout(r, 30));
		}
	})();
	await page.waitForTimeout(500);
	await middle();
	reportKeys('keystroke to next frame, collaborator typing', await typeKeys(page, KEYSTROKES));
	typing = false;
	await collaborator;
	peer.close();
	await page.waitForTimeout(1000);

	// What a keystroke leaves behind: the longest the page's thread is busy at a stretch in the
	// 2.5 s after one key (the title, search entry and vault write follow the text 0.6 s after
	// its last change, the search index takes the note in 0.8 s after that). A key typed then
	// waits that long.
	const blocks = [];
	for (let i = 0; i < BLOCK_ROUNDS; i++) {
		await page.keyboard.type('k');
		blocks.push(
			await page.evaluate(
				(ms) =>
					new Promise((resolve) => {
						const channel = new MessageChannel();
						const end = performance.now() + ms;
						let last = performance.now();
						let longest = 0;
						channel.port1.onmessage = () => {
							const now = performance.now();
							longest = Math.max(longest, now - last);
							last = now;
							if (now < end) channel.port2.postMessage(0);
							else resolve(longest);
						};
						channel.port2.postMessage(0);
					}),
				BLOCK_WATCH_MS
			)
		);
		await page.waitForTimeout(500);
	}
	report('longest busy stretch after a keystroke', blocks);

	// Opening the note from another one, to an editor holding the whole text and taking input.
	const opens = [];
	const expected = await page.evaluate(
		() => document.querySelector('.cm-content').cmTile.root.view.state.doc.length
	);
	for (let i = 0; i < OPENS; i++) {
		await page.goto(`${site.url}/notes/${otherId}`);
		await page.locator('#app-sidebar').getByText('Field notes').waitFor();
		await page.waitForTimeout(300);
		opens.push(
			await page.evaluate(
				({ id, expected }) =>
					new Promise((resolve) => {
						const start = performance.now();
						document.querySelector(`#app-sidebar a[href="/notes/${id}"]`).click();
						const check = () => {
							const content = document.querySelector('.cm-content');
							const view = content?.cmTile?.root.view;
							if (
								view &&
								view.state.doc.length === expected &&
								content.getAttribute('contenteditable') === 'true'
							)
								requestAnimationFrame(() => resolve(performance.now() - start));
							else requestAnimationFrame(check);
						};
						check();
					}),
				{ id, expected }
			)
		);
	}
	report('open the note to an editable editor', opens);

	// Switching views, each way, until the other one is drawn.
	const toPreview = [];
	const toRaw = [];
	const switchTo = (button, ready) =>
		page.evaluate(
			({ button, ready }) =>
				new Promise((resolve) => {
					const start = performance.now();
					document.querySelector(`[aria-label="${button}"]`).click();
					const check = () => {
						if (document.querySelector(ready))
							requestAnimationFrame(() => resolve(performance.now() - start));
						else requestAnimationFrame(check);
					};
					check();
				}),
			{ button, ready }
		);
	for (let i = 0; i < SWITCHES; i++) {
		toPreview.push(await switchTo('Preview', '.preview [data-source-line]'));
		await page.waitForTimeout(300);
		toRaw.push(await switchTo('Raw', '.cm-content .cm-line'));
		await page.waitForTimeout(300);
	}
	report('switch raw to preview', toPreview);
	report('switch preview to raw', toRaw);

	// The first switch of a page, made a while after the note was opened in the raw editor (the
	// rounds above start right after opening it).
	const firstSwitches = [];
	for (let i = 0; i < FIRST_SWITCHES; i++) {
		await page.goto(`${site.url}/notes/${otherId}`);
		await page.locator('#app-sidebar').getByText('Field notes').waitFor();
		await page.locator(`#app-sidebar a[href="/notes/${id}"]`).click();
		await page.waitForFunction(
			(expected) =>
				document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.length === expected,
			expected
		);
		await page.waitForTimeout(FIRST_SWITCH_AFTER_MS);
		firstSwitches.push(await switchTo('Preview', '.preview [data-source-line]'));
		// A switch ignores clicks until its reading position is set.
		await page.waitForTimeout(1000);
		await switchTo('Raw', '.cm-content .cm-line');
		await page.waitForTimeout(1000);
	}
	report(`first switch to preview, ${FIRST_SWITCH_AFTER_MS / 1000} s after opening`, firstSwitches);
	await context.close();
} finally {
	await deployment.stop();
}
