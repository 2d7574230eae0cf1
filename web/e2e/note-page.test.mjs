// The note page in the browser build against the development account server and relay: the
// raw editor and what follows its text, collaborators' text and carets, viewers, the switch to
// the preview and back, and export.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import * as Y from 'yjs';

import { shareDocument } from '../../dev/servers/harness.mjs';
import { deploymentContext, startDeployment } from './harness.mjs';
import { RelayPeer } from './relay-peer.mjs';

let deployment;
let site;
let relay;

before(async () => {
	deployment = await startDeployment();
	({ site, relay } = deployment);
});

after(() => deployment?.stop());

let people = 0;

/** A browser profile of its own, pointed at this run's servers, signed up as a new user. */
async function person(name) {
	const context = await deploymentContext(deployment, { acceptDownloads: true });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	await page.goto(site.url + '/sign-in');
	const account = await page.evaluate(
		async ({ api, name, email }) => {
			const response = await fetch(api + '/api/auth/sign-up/email', {
				method: 'POST',
				credentials: 'include',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify({ email, password: 'correct horse 2', name })
			});
			const { user } = await response.json();
			return { id: user.id, token: response.headers.get('set-auth-token') };
		},
		{
			api: deployment.accounts.url,
			name,
			email: `${name.toLowerCase()}-${Date.now()}-${people++}@example.test`
		}
	);
	return { context, page, errors, ...account };
}

const editor = (page) => page.locator('.cm-content');
const editorText = (page) =>
	editor(page).evaluate((el) => el.cmTile.root.view.state.doc.toString());

async function newNote(page) {
	await page.goto(site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	await editor(page).waitFor();
	return page.url().split('/').pop();
}

async function openNote(page, id) {
	await page.goto(`${site.url}/notes/${id}`);
	await editor(page).waitFor();
}

const waitForText = (page, expected) =>
	page.waitForFunction(
		(text) =>
			document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() === text,
		expected
	);

test('typing in the raw editor names the note in the tree and the window title', async () => {
	const ada = await person('Ada');
	const { page } = ada;
	await newNote(page);
	// The new note opens with the keyboard in its editor.
	await page.keyboard.type('# Grocery list\n\nmilk');
	await page.waitForFunction(() => document.title === 'Grocery list – Tavelo');
	await page.locator('#app-sidebar').getByText('Grocery list').waitFor();
	assert.equal(await editorText(page), '# Grocery list\n\nmilk');

	// The painted gutter band widens with the line numbers, from 99 lines to 100.
	const band = () =>
		page
			.locator('.editor')
			.evaluate((el) => parseFloat(el.style.getPropertyValue('--editor-gutter-width')));
	const gutter = () =>
		page.locator('.cm-gutters').evaluate((el) => el.getBoundingClientRect().width);
	await editor(page).evaluate((el) => {
		const { view } = el.cmTile.root;
		view.dispatch({
			changes: { from: view.state.doc.length, insert: '\n'.repeat(96) },
			userEvent: 'input'
		});
	});
	await page.waitForFunction(
		() => document.querySelector('.cm-content').cmTile.root.view.state.doc.lines === 99
	);
	await page.waitForTimeout(100);
	const narrow = await band();
	await page.keyboard.press('Enter');
	await page.waitForFunction((before) => {
		const width = parseFloat(
			document.querySelector('.editor').style.getPropertyValue('--editor-gutter-width')
		);
		return width > before;
	}, narrow);
	const rem = await page.evaluate(() =>
		parseFloat(getComputedStyle(document.documentElement).fontSize)
	);
	assert.ok(Math.abs((await band()) * rem - (await gutter())) < 0.5);
	assert.deepEqual(ada.errors, []);
	await ada.context.close();
});

test("two people on one note see each other's text and carets; leaving the editor hides the caret", async () => {
	const ada = await person('Ada');
	const bob = await person('Bob');
	const id = await newNote(ada.page);
	await ada.page.keyboard.type('Hello from Ada');
	await shareDocument(relay, id, bob.id, 'editor');
	await openNote(bob.page, id);
	await waitForText(bob.page, 'Hello from Ada');

	await editor(bob.page).click();
	await bob.page.keyboard.press('End');
	await bob.page.keyboard.type(' and Bob');
	await waitForText(ada.page, 'Hello from Ada and Bob');

	// Each sees the other's caret under the other's name.
	const caretOf = (page, name) => page.locator('.cm-peerCaret', { hasText: name });
	await caretOf(ada.page, 'Bob').waitFor();
	await caretOf(bob.page, 'Ada').waitFor({ state: 'attached' });

	// Bob selects a word: Ada sees it filled in Bob's colour.
	await bob.page.keyboard.press('Shift+Control+ArrowLeft');
	await ada.page.locator('.cm-peerSelection').first().waitFor({ state: 'attached' });
	const fill = await ada.page
		.locator('.cm-peerSelection')
		.first()
		.evaluate((el) => getComputedStyle(el).backgroundColor);
	assert.match(fill, /^(color\(srgb|rgba?\()/);

	// Bob clicks outside the editor: his caret goes from Ada's editor, and comes back with him.
	await bob.page.getByRole('group', { name: 'Editor mode' }).click({ position: { x: 1, y: 1 } });
	await caretOf(ada.page, 'Bob').waitFor({ state: 'detached' });
	await editor(bob.page).click();
	await caretOf(ada.page, 'Bob').waitFor({ state: 'attached' });

	assert.deepEqual([...ada.errors, ...bob.errors], []);
	await ada.context.close();
	await bob.context.close();
});

test("a peer's name is shown as text and a colour that is not one is replaced", async () => {
	const ada = await person('Ada');
	const id = await newNote(ada.page);
	await ada.page.keyboard.type('abcdef');
	await waitForText(ada.page, 'abcdef');
	// Let the relay have the text before the peer places its cursor in it.
	await ada.page.waitForTimeout(300);

	const peer = await RelayPeer.join(relay.url, id, ada.token);
	assert.equal(peer.text.toString(), 'abcdef');
	const position = (index) =>
		JSON.parse(JSON.stringify(Y.createRelativePositionFromTypeIndex(peer.text, index)));
	const hostileName = '<img src=x onerror="window.__hostile=1">';
	peer.presence.setLocalState({
		user: { name: hostileName, color: 'red; background-image: url(http://127.0.0.1:9/x)' },
		cursor: { anchor: position(1), head: position(4) }
	});

	const caret = ada.page.locator('.cm-peerCaret');
	await caret.waitFor({ state: 'attached' });
	const shown = await caret.evaluate((el) => ({
		label: el.querySelector('.cm-peerCaretName').textContent,
		images: el.querySelectorAll('img').length,
		style: el.getAttribute('style'),
		border: getComputedStyle(el).borderLeftColor
	}));
	assert.equal(shown.label, hostileName);
	assert.equal(shown.images, 0);
	assert.doesNotMatch(shown.style, /url|red/);
	assert.equal(shown.border, 'rgb(48, 188, 237)');
	assert.equal(await ada.page.evaluate(() => window.__hostile), undefined);

	// A colour in the notation presence colours use is taken as it is.
	peer.presence.setLocalStateField('user', { name: 'Hue', color: 'hsl(120 65% 55%)' });
	await ada.page.locator('.cm-peerCaret', { hasText: 'Hue' }).waitFor({ state: 'attached' });
	const border = await ada.page
		.locator('.cm-peerCaret')
		.evaluate((el) => getComputedStyle(el).borderLeftColor);
	assert.equal(border, 'rgb(66, 215, 66)');
	peer.close();
	await ada.context.close();
});

test('a viewer reads the note and its changes but cannot type into it', async () => {
	const ada = await person('Ada');
	const vic = await person('Vic');
	const id = await newNote(ada.page);
	await ada.page.keyboard.type('Read only for Vic');
	await shareDocument(relay, id, vic.id, 'viewer');
	// What accepting the invitation leaves in Vic's index: the note with the viewer role.
	const index = await RelayPeer.join(relay.url, `index:${vic.id}`, vic.token);
	const at = new Date().toISOString();
	index.doc
		.getMap('notes')
		.set(id, { id, title: 'Read only for Vic', createdAt: at, updatedAt: at, role: 'viewer' });
	await index.flushed();
	index.close();

	await vic.page.goto(site.url + '/notes');
	await vic.page.locator('#app-sidebar').getByText('Read only for Vic').waitFor();
	await openNote(vic.page, id);
	await waitForText(vic.page, 'Read only for Vic');
	await editor(vic.page).waitFor();
	await vic.page.waitForFunction(
		() => document.querySelector('.cm-content')?.getAttribute('contenteditable') === 'false'
	);
	await editor(vic.page).click();
	await vic.page.keyboard.type('tampered');
	await vic.page.keyboard.press('Enter');

	await ada.page.keyboard.type('!');
	await waitForText(vic.page, 'Read only for Vic!');
	assert.equal(await editorText(ada.page), 'Read only for Vic!');
	await ada.context.close();
	await vic.context.close();
});

/** Pastes `text` at the start of the note in the raw editor. */
function pasteInto(page, text) {
	return editor(page).evaluate((el, text) => {
		const { view } = el.cmTile.root;
		view.dispatch({ changes: { from: 0, insert: text }, userEvent: 'input.paste' });
	}, text);
}

/** Scrolls the raw editor so that line `line` (from 0) is at its top. */
async function scrollRawTo(page, line) {
	// Line heights are estimates until lines are drawn: aim again once they are.
	for (let i = 0; i < 3; i++) {
		await page.locator('.cm-scroller').evaluate((scroller, line) => {
			const { view } = scroller.querySelector('.cm-content').cmTile.root;
			const block = view.lineBlockAt(view.state.doc.line(line + 1).from);
			scroller.scrollTop = view.documentPadding.top + block.top;
		}, line);
		await page.waitForTimeout(100);
	}
}

function longNote() {
	const parts = [];
	for (let i = 1; i <= 60; i++)
		parts.push(`## Section ${i}`, '', `Paragraph ${i} `.repeat(30).trim(), '');
	return parts.join('\n');
}

test('switching between raw and preview keeps the place in the note', async () => {
	const ada = await person('Ada');
	const { page } = ada;
	await newNote(page);
	const markdown = longNote();
	await pasteInto(page, markdown);

	const rawTop = () => page.locator('.cm-scroller').evaluate((el) => el.scrollTop);
	const topLine = () =>
		page.locator('.cm-scroller').evaluate((scroller) => {
			const { view } = scroller.querySelector('.cm-content').cmTile.root;
			const block = view.lineBlockAtHeight(scroller.scrollTop - view.documentPadding.top);
			return view.state.doc.lineAt(block.from).number - 1;
		});
	// Down to section 30 in the raw editor.
	const target = markdown.split('\n').indexOf('## Section 30');
	await scrollRawTo(page, target);
	const leftAt = await rawTop();
	assert.equal(await topLine(), target);

	await page.getByRole('button', { name: 'Preview' }).click();
	const preview = page.locator('.preview');
	await preview.locator('[data-source-line]').first().waitFor();
	await page.waitForFunction(() => document.querySelector('.preview')?.scrollTop > 0);
	const previewTopBlock = await preview.evaluate((pane) => {
		const blocks = [...pane.querySelectorAll('[data-source-line]')];
		const top = pane.scrollTop;
		const at = blocks.filter((b) => b.offsetTop - pane.offsetTop <= top + 4).pop();
		return at.textContent.trim();
	});
	assert.equal(previewTopBlock, 'Section 30');
	assert.equal(
		await page.getByRole('button', { name: 'Preview' }).getAttribute('aria-pressed'),
		'true'
	);

	// Back without scrolling: the editor is where it was left.
	await page.keyboard.press('Control+e');
	await editor(page).waitFor();
	await page.waitForTimeout(100);
	assert.ok(Math.abs((await rawTop()) - leftAt) <= 8, `${await rawTop()} vs ${leftAt}`);

	// From the top, the other view opens at its top.
	await page.locator('.cm-scroller').evaluate((el) => (el.scrollTop = 0));
	await page.keyboard.press('Control+Shift+V');
	await preview.waitFor();
	await page.waitForTimeout(100);
	assert.equal(await preview.evaluate((el) => el.scrollTop), 0);

	// The mode is remembered for the note.
	await page.reload();
	await preview.locator('[data-source-line]').first().waitFor();
	assert.deepEqual(ada.errors, []);
	await ada.context.close();
});

// Long enough that the preview lays it out in runs near the screen only, with blocks of
// different heights, so that estimated and real heights differ.
function veryLongNote() {
	const parts = [];
	for (let i = 1; i <= 400; i++) {
		parts.push(`## Section ${i}`, '', `Words of ${i} `.repeat(5 + ((i * 37) % 60)).trim(), '');
		if (i % 3 === 0)
			parts.push('```js', ...Array.from({ length: i % 7 }, (_, k) => `x(${k});`), '```', '');
	}
	return parts.join('\n');
}

test('a long note laid out in runs keeps the place between raw and preview', async () => {
	const ada = await person('Ada');
	const { page } = ada;
	await newNote(page);
	const markdown = veryLongNote();
	await pasteInto(page, markdown);
	const lineOf = (heading) => markdown.split('\n').indexOf(heading);
	// The line at the top of the editor, give or take a few pixels.
	const rawTopLine = () =>
		page.locator('.cm-scroller').evaluate((scroller) => {
			const { view } = scroller.querySelector('.cm-content').cmTile.root;
			const block = view.lineBlockAtHeight(scroller.scrollTop + 6 - view.documentPadding.top);
			return view.state.doc.lineAt(block.from).number - 1;
		});
	const rawTop = () => page.locator('.cm-scroller').evaluate((el) => el.scrollTop);
	// The block at the top of the preview, measured as the page measures it.
	const previewTopBlock = () =>
		page.locator('.preview').evaluate((pane) => {
			const top = (el) =>
				el.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;
			const blocks = [...pane.querySelectorAll('[data-source-line]')];
			return blocks
				.filter((b) => top(b) <= pane.scrollTop + 4)
				.pop()
				.textContent.trim();
		});
	const settled = () => page.waitForTimeout(400);

	const target = lineOf('## Section 300');
	await scrollRawTo(page, target);
	assert.equal(await rawTopLine(), target);
	const leftAt = await rawTop();

	await page.getByRole('button', { name: 'Preview' }).click();
	const preview = page.locator('.preview');
	await preview.locator('[data-source-line]').first().waitFor();
	await settled();
	assert.ok((await preview.locator('article > .preview-group').count()) > 1);
	assert.equal(await previewTopBlock(), 'Section 300');

	await page.keyboard.press('Control+e');
	await editor(page).waitFor();
	await settled();
	assert.ok(Math.abs((await rawTop()) - leftAt) <= 8, `${await rawTop()} vs ${leftAt}`);

	// Read further up in the preview, then to raw and back without scrolling.
	await page.keyboard.press('Control+e');
	await preview.locator('[data-source-line]').first().waitFor();
	await settled();
	for (let i = 0; i < 3; i++) {
		await preview.evaluate((pane) => {
			const heading = [...pane.querySelectorAll('h2')].find((h) => h.textContent === 'Section 100');
			pane.scrollTop += heading.getBoundingClientRect().top - pane.getBoundingClientRect().top;
		});
		await page.waitForTimeout(100);
	}
	assert.equal(await previewTopBlock(), 'Section 100');
	await page.keyboard.press('Control+e');
	await editor(page).waitFor();
	await settled();
	assert.equal(await rawTopLine(), lineOf('## Section 100'));
	await page.keyboard.press('Control+e');
	await preview.locator('[data-source-line]').first().waitFor();
	await settled();
	assert.equal(await previewTopBlock(), 'Section 100');
	assert.deepEqual(ada.errors, []);
	await ada.context.close();
});

test('export downloads the note as a Markdown file named after its title', async () => {
	const ada = await person('Ada');
	const { page } = ada;
	await newNote(page);
	await page.keyboard.type('# Trip: Oslo/Bergen\n\n- [ ] tickets');
	const [download] = await Promise.all([
		page.waitForEvent('download'),
		page.getByRole('button', { name: 'Export' }).click()
	]);
	assert.match(download.suggestedFilename(), /\.md$/);
	assert.match(download.suggestedFilename(), /^Trip/);
	assert.equal(
		await readFile(await download.path(), 'utf8'),
		'# Trip: Oslo/Bergen\n\n- [ ] tickets'
	);
	await ada.context.close();
});
