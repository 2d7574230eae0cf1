// The search dialog in the browser build against the development servers: its texts, the keys
// and the pointer in it, and a chosen hit revealed in the note.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { deploymentContext, startDeployment } from './harness.mjs';

let deployment;

before(async () => {
	deployment = await startDeployment();
});

after(() => deployment?.stop());

async function open(path) {
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	await page.goto(deployment.site.url + path);
	await page.getByRole('navigation', { name: 'Primary' }).waitFor();
	return { context, page, errors };
}

const editorState = (page) =>
	page.locator('.cm-content').evaluate((el) => {
		const { state } = el.cmTile.root.view;
		const { from, to } = state.selection.main;
		return { text: state.doc.toString(), from, to };
	});

/** A new note with this text, typed into its editor. */
async function writeNote(page, text) {
	await page.goto(deployment.site.url + '/notes/new');
	await page.waitForURL(/\/notes\/(?!new)[^/]+$/);
	await page.locator('.cm-content').waitFor();
	await page.locator('.cm-content').click();
	await page.keyboard.type(text);
	await page.waitForFunction(
		(t) => document.querySelector('.cm-content')?.cmTile?.root.view.state.doc.toString() === t,
		text
	);
	return page.url().split('/').pop();
}

const dialogOf = (page) => page.getByRole('dialog', { name: 'Search notes' });
const inputOf = (page) => dialogOf(page).getByRole('combobox', { name: 'Search notes' });
const options = (page) => dialogOf(page).getByRole('option');

/** Types the query again until the index (fed a while after the last edit) has the hits. */
async function query(page, text, count) {
	const input = inputOf(page);
	const until = Date.now() + 20_000;
	for (;;) {
		await input.fill('');
		await input.fill(text);
		if ((await options(page).count()) === count) return;
		if (Date.now() > until) {
			const shown = await dialogOf(page).innerText();
			assert.fail(`"${text}" did not give ${count} results; the dialog shows:\n${shown}`);
		}
		await page.waitForTimeout(250);
	}
}

const selectedId = (page) => inputOf(page).getAttribute('aria-activedescendant');

/**
 * Ctrl+K with the search dialog closed: the dialog must show. When it does not, the failure says
 * what had the focus, what dialogs the page held and what the page threw.
 */
async function pressToOpen(page, errors) {
	await page.keyboard.press('Control+k');
	try {
		await dialogOf(page).waitFor({ timeout: 10_000 });
	} catch {
		const state = await page.evaluate(() => ({
			url: location.pathname,
			focus: document.activeElement?.outerHTML.slice(0, 200) ?? null,
			dialogs: [...document.querySelectorAll('dialog')].map((d) => d.outerHTML.slice(0, 200))
		}));
		assert.fail(`Ctrl+K showed no search dialog: ${JSON.stringify({ ...state, errors })}`);
	}
}

test('the search dialog: every text, the keys, the pointer, and a hit revealed in its note', async () => {
	const { context, page, errors } = await open('/settings');

	// A device without notes.
	await page.keyboard.press('Control+k');
	const dialog = dialogOf(page);
	await dialog.waitFor();
	const input = inputOf(page);
	assert.equal(await input.evaluate((el) => el === document.activeElement), true);
	assert.equal(await input.getAttribute('placeholder'), 'Search notes');
	assert.equal(await input.getAttribute('aria-controls'), 'search-results');
	assert.equal(await input.getAttribute('autocomplete'), 'off');
	assert.equal(await input.getAttribute('autocapitalize'), 'off');
	assert.equal(await input.getAttribute('spellcheck'), 'false');
	assert.equal(await input.getAttribute('enterkeyhint'), 'search');
	assert.equal(await dialog.locator('.status').innerText(), 'No notes yet.');
	assert.equal(await dialog.getByRole('heading', { name: 'Recent' }).count(), 0);
	assert.deepEqual(
		await dialog.locator('footer').evaluate((el) => el.textContent.replace(/\s+/g, ' ').trim()),
		'↑↓ to move ↵ to open esc to close'
	);
	assert.deepEqual(await dialog.locator('footer kbd').allInnerTexts(), ['↑', '↓', '↵', 'esc']);
	await page.keyboard.press('Escape');
	await dialog.waitFor({ state: 'detached' });

	const lead = 'Morning pages. '.repeat(6);
	const cafe = await writeNote(page, `# Café plans\n\n${lead}We meet at the café by the river.`);
	const other = await writeNote(page, '# Shopping\n\nBread and cafetière filters.');
	const untitled = await writeNote(page, '\n\nplain words only');

	// The recent list: newest first, titles as they stand, "Untitled" for a blank one.
	await page.keyboard.press('Control+k');
	await dialog.waitFor();
	await dialog.getByRole('heading', { name: 'Recent' }).waitFor();
	assert.equal(await dialog.getByRole('listbox', { name: 'Recent notes' }).count(), 1);
	const recentIds = await options(page).evaluateAll((items) =>
		items.map((a) => a.getAttribute('href'))
	);
	assert.deepEqual(recentIds.sort(), [cafe, other, untitled].map((id) => `/notes/${id}`).sort());
	assert.equal(await selectedId(page), 'search-result-0');

	// Accents and capitals do not matter; the word is marked in title and snippet. The word
	// being typed is also taken as a prefix, so the cafetière comes second.
	for (const typed of ['CAFÉ', 'cafe', 'Café']) {
		await query(page, typed, 2);
		assert.equal(await dialog.getByRole('listbox', { name: 'Results' }).count(), 1);
		const hit = options(page).first();
		assert.equal(await hit.getAttribute('href'), `/notes/${cafe}`);
		assert.equal(await hit.locator('.title').innerText(), 'Café plans');
		assert.deepEqual(await hit.locator('.title mark').allInnerTexts(), ['Café']);
		const snippet = await hit.locator('.snippet').innerText();
		assert.ok(snippet.startsWith('…') && snippet.endsWith('the café by the river.'), snippet);
		assert.deepEqual(await hit.locator('.snippet mark').allInnerTexts(), ['café']);
	}
	assert.equal(await dialog.getByRole('heading', { name: 'Recent' }).count(), 0);

	await query(page, 'caf', 2);
	assert.equal(await selectedId(page), 'search-result-0');
	await page.keyboard.press('ArrowUp');
	assert.equal(await selectedId(page), 'search-result-1');
	assert.equal(await options(page).nth(1).getAttribute('aria-selected'), 'true');
	assert.equal(await options(page).nth(0).getAttribute('aria-selected'), 'false');
	await page.keyboard.press('ArrowDown');
	assert.equal(await selectedId(page), 'search-result-0');
	await page.keyboard.press('ArrowDown');
	assert.equal(await selectedId(page), 'search-result-1');
	await page.keyboard.type(' ');
	assert.equal(await selectedId(page), 'search-result-0');
	await options(page).nth(1).hover();
	assert.equal(await selectedId(page), 'search-result-1');

	await query(page, 'river zebra', 0);
	assert.equal(await dialog.locator('.status').innerText(), 'No notes match “river zebra”.');
	assert.equal(await selectedId(page), null);
	await page.keyboard.press('Enter');
	assert.equal(await dialog.count(), 1);

	// A click on the backdrop closes it, and so does a second Ctrl+K.
	await page.mouse.click(10, 790);
	await dialog.waitFor({ state: 'detached' });
	await pressToOpen(page, errors);
	await page.keyboard.press('Control+k');
	await dialog.waitFor({ state: 'detached' });

	// Enter opens the hit with its terms; the note selects the first matching word.
	await page.goto(deployment.site.url + '/settings');
	await page.getByRole('navigation', { name: 'Primary' }).waitFor();
	await page.keyboard.press('Control+k');
	await query(page, 'river', 1);
	await page.keyboard.press('Enter');
	await dialog.waitFor({ state: 'detached' });
	await page.waitForURL(`**/notes/${cafe}`);
	assert.deepEqual(await page.evaluate(() => history.state['sveltekit:states']), {
		findTerms: ['river']
	});
	await page.waitForFunction(() => {
		const view = document.querySelector('.cm-content')?.cmTile?.root.view;
		return view && !view.state.selection.main.empty;
	});
	const opened = await editorState(page);
	assert.equal(opened.text.slice(opened.from, opened.to), 'river');

	// A click on a hit opens it too; the terms are the index's, folded.
	await page.keyboard.press('Control+k');
	await query(page, 'CAFETIERE', 1);
	await options(page).first().click();
	await page.waitForURL(`**/notes/${other}`);
	await page.waitForFunction(() => {
		const view = document.querySelector('.cm-content')?.cmTile?.root.view;
		return view && view.state.doc.length > 0 && !view.state.selection.main.empty;
	});
	const second = await editorState(page);
	assert.equal(second.text.slice(second.from, second.to), 'cafetière');

	// A recent note has no terms: it opens with an empty page state.
	await page.keyboard.press('Control+k');
	await dialog.waitFor();
	const recentTarget = await options(page).nth(2).getAttribute('href');
	await page.keyboard.press('ArrowDown');
	await page.keyboard.press('ArrowDown');
	await page.keyboard.press('Enter');
	await page.waitForURL(`**${recentTarget}`);
	assert.deepEqual(await page.evaluate(() => history.state['sveltekit:states'] ?? {}), {});

	assert.deepEqual(errors, []);
	await context.close();
});

test('a search opened as the app starts opens at once and shows the note once it is findable', async () => {
	const { context, page, errors } = await open('/settings');
	const ids = [];
	for (const word of ['firstpear', 'secondplum', 'lastquince']) {
		ids.push(await writeNote(page, `# Fruit ${word}\n\nabout ${word}`));
	}
	// Closed by going elsewhere, so that a start finds it in the summaries, or not yet.
	await page.goto(deployment.site.url + '/settings');
	await page.getByRole('navigation', { name: 'Primary' }).waitFor();

	for (const [word, id] of [
		['lastquince', ids[2]],
		['firstpear', ids[0]]
	]) {
		await page.reload();
		await page.getByRole('navigation', { name: 'Primary' }).waitFor();
		// Before the search's own code is fetched (a second after the start page shows).
		await page.keyboard.press('Control+k');
		await dialogOf(page).waitFor({ timeout: 1000 });
		// Typed once: the hit comes in as the index is built, with no further key.
		await inputOf(page).fill(word);
		const hit = options(page).first();
		await hit.waitFor({ timeout: 10_000 });
		assert.equal(await options(page).count(), 1);
		assert.equal(
			await hit.getAttribute('href'),
			`/notes/${encodeURIComponent(id)}`,
			`"${word}" found the note it is in`
		);
		await page.keyboard.press('Escape');
	}
	// Every start built its index without a failure.
	assert.deepEqual(errors, []);
	await context.close();
});
