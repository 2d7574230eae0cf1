// The note tree in the browser build, driven through its menus and dialogs the way a user does,
// against the development account server and relay; a second browser context stands in for the
// same user's second device.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startDeployment } from './harness.mjs';

let deployment;
let site;
let accounts;
let relay;
let browser;

before(async () => {
	deployment = await startDeployment();
	({ site, accounts, relay, browser } = deployment);
});

after(async () => {
	await deployment?.stop();
});

/** A device: its own browser profile, with the servers of this run as the deployment's settings. */
async function device(viewport = { width: 1200, height: 800 }) {
	const context = await browser.newContext({ viewport });
	const env = { PUBLIC_AUTH_URL: accounts.url, PUBLIC_SYNC_URL: relay.url };
	await context.route('**/_app/env.js', (route) =>
		route.fulfill({
			contentType: 'text/javascript',
			body: `export const env=${JSON.stringify(env)}`
		})
	);
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	return { context, page, errors };
}

async function signIn(page, path, body) {
	const status = await page.evaluate(
		async ([url, body]) =>
			(
				await fetch(url, {
					method: 'POST',
					credentials: 'include',
					headers: { 'content-type': 'application/json' },
					body: JSON.stringify(body)
				})
			).status,
		[`${accounts.url}/api/auth${path}`, body]
	);
	assert.equal(status, 200);
}

const pageTree = (page) => page.locator('.note-tree.page');
const sidebarTree = (page) => page.locator('#app-sidebar .note-tree');

/** The row of a folder by its exact name. */
const folderRow = (scope, name) =>
	scope.locator('.row', { has: scope.page().getByRole('button', { name, exact: true }) });
/** Rows directly inside a folder (its child folders and notes). */
const childRows = (scope, name) =>
	folderRow(scope, name).locator('xpath=..').locator(':scope > ul > li > .row');
/** Rows at the top of the main tree. */
const topRows = (scope) => scope.getByRole('tree', { name: 'Notes' }).locator(':scope > li > .row');
const rowTexts = async (rows) => (await rows.allInnerTexts()).map((t) => t.trim());

/** Opens "/notes" afresh and waits for its tree. */
async function openNotes(page) {
	await page.goto(site.url + '/notes');
	await pageTree(page).getByRole('tree', { name: 'Notes' }).waitFor();
}

async function menu(page, row, kind, item) {
	await row.getByRole('button', { name: `${kind} actions` }).click();
	await page.getByRole('menu').getByRole('menuitem', { name: item, exact: true }).click();
}

async function renameTo(page, value) {
	const input = page.getByRole('textbox', { name: 'Folder name' });
	await input.waitFor();
	await input.fill(value);
	await input.press('Enter');
	await input.waitFor({ state: 'detached' });
}

test('folders and notes are made, named, moved, pinned and deleted through the menus', async () => {
	const { context, page, errors } = await device();
	await page.goto(site.url + '/notes');
	const tree = pageTree(page);
	await tree.getByText('No notes yet.').waitFor();
	assert.equal(await page.title(), 'Notes – Tavelo');

	// A new folder starts renaming with its name selected: typing replaces it.
	await tree.getByRole('button', { name: 'New folder' }).click();
	const input = page.getByRole('textbox', { name: 'Folder name' });
	await input.waitFor();
	assert.equal(await input.inputValue(), 'New folder');
	assert.deepEqual(
		await input.evaluate((el) => [
			el === document.activeElement,
			el.selectionStart,
			el.selectionEnd
		]),
		[true, 0, 'New folder'.length]
	);
	await page.keyboard.type('Work');
	await page.keyboard.press('Enter');
	await folderRow(tree, 'Work').waitFor();
	// The sidebar's tree shows the same index.
	await folderRow(sidebarTree(page), 'Work').waitFor();

	// A subfolder: Escape keeps the default name; an empty name keeps the old one.
	await menu(page, folderRow(tree, 'Work'), 'Folder', 'New folder');
	await input.waitFor();
	await input.press('Escape');
	await input.waitFor({ state: 'detached' });
	assert.deepEqual(await rowTexts(childRows(tree, 'Work')), ['New folder']);
	await menu(page, folderRow(tree, 'New folder'), 'Folder', 'Rename');
	await renameTo(page, 'Plans');
	await folderRow(tree, 'Plans').getByRole('button', { name: 'Plans' }).dblclick();
	await renameTo(page, '   ');
	assert.deepEqual(await rowTexts(childRows(tree, 'Work')), ['Plans']);

	// The move dialog offers neither the folder itself nor anything below it.
	await menu(page, folderRow(tree, 'Work'), 'Folder', 'Move…');
	const dialog = page.getByRole('dialog', { name: 'Move folder to' });
	await dialog.waitFor();
	const entry = (name) => dialog.getByRole('button', { name, exact: true });
	assert.equal(await entry('Top level').isDisabled(), true);
	assert.equal(await entry('Work').isDisabled(), true);
	assert.equal(await entry('Plans').isDisabled(), true);
	await page.keyboard.press('Escape');
	await dialog.waitFor({ state: 'detached' });

	// Plans to the top, then Work into Plans: allowed now, and the target opens.
	await menu(page, folderRow(tree, 'Plans'), 'Folder', 'Move…');
	assert.equal(await entry('Top level').isDisabled(), false);
	assert.equal(await entry('Work').isDisabled(), false);
	await entry('Top level').click();
	await dialog.waitFor({ state: 'detached' });
	assert.deepEqual((await rowTexts(topRows(tree))).sort(), ['Plans', 'Work']);
	await menu(page, folderRow(tree, 'Work'), 'Folder', 'Move…');
	await entry('Plans').click();
	assert.deepEqual(await rowTexts(topRows(tree)), ['Plans']);
	assert.deepEqual(await rowTexts(childRows(tree, 'Plans')), ['Work']);
	await menu(page, folderRow(tree, 'Plans'), 'Folder', 'Move…');
	assert.equal(await entry('Work').isDisabled(), true);
	await dialog.getByRole('button', { name: 'Close' }).click();
	await dialog.waitFor({ state: 'detached' });

	// A note in a folder opens on its page, ready to type.
	await folderRow(tree, 'Work').getByRole('button', { name: 'Collapse folder' }).click();
	await menu(page, folderRow(tree, 'Work'), 'Folder', 'New note');
	await page.waitForURL(/\/notes\/[0-9a-f-]{36}$/);
	const noteId = page.url().split('/').pop();
	assert.deepEqual(await page.evaluate(() => history.state?.['sveltekit:states']), {
		focusEditor: true
	});
	const sidebar = sidebarTree(page);
	const noteLink = sidebar.getByRole('link', { name: 'Untitled' });
	await noteLink.waitFor();
	assert.equal(await noteLink.getAttribute('aria-current'), 'page');
	assert.deepEqual(await rowTexts(childRows(sidebar, 'Work')), ['Untitled']);

	// Pin from the menu, unpin from the row's own button.
	const noteRow = noteLink.locator('xpath=..');
	await menu(page, noteRow, 'Note', 'Pin');
	await noteRow.getByRole('button', { name: 'Unpin note' }).click();
	await noteRow.getByRole('button', { name: 'Unpin note' }).waitFor({ state: 'detached' });
	await menu(page, folderRow(sidebar, 'Plans'), 'Folder', 'Pin');
	await folderRow(sidebar, 'Plans').getByRole('button', { name: 'Unpin folder' }).waitFor();

	// Into Plans as well, then out of Work: the note stays in Plans only.
	await menu(page, noteRow, 'Note', 'Move…');
	const noteDialog = page.getByRole('dialog', { name: 'Move note to' });
	assert.equal(await noteDialog.getByRole('button', { name: 'Work' }).isDisabled(), true);
	assert.equal(await noteDialog.getByRole('button', { name: 'Top level' }).isDisabled(), false);
	// A click on the backdrop closes without moving.
	await page.mouse.click(5, 5);
	await noteDialog.waitFor({ state: 'detached' });
	await openNotes(page);
	await menu(page, folderRow(tree, 'Plans'), 'Folder', 'New note');
	await page.waitForURL(/\/notes\/[0-9a-f-]{36}$/);
	await openNotes(page);
	assert.deepEqual(await rowTexts(childRows(tree, 'Plans')), ['Untitled', 'Work']);
	const inWork = childRows(tree, 'Work').filter({ hasText: 'Untitled' });
	await menu(page, inWork, 'Note', 'Remove from folder');
	await tree.getByText('Empty folder').waitFor();
	assert.deepEqual(await rowTexts(childRows(tree, 'Work')), []);
	assert.deepEqual(await rowTexts(topRows(tree)), ['Plans', 'Untitled']);

	// Deleting a note that is not open leaves the page where it is.
	const topNote = topRows(tree).filter({ hasText: 'Untitled' });
	await menu(page, topNote, 'Note', 'Delete note');
	await topNote.waitFor({ state: 'detached' });
	assert.equal(new URL(page.url()).pathname, '/notes');

	// Deleting the open note goes home.
	await childRows(tree, 'Plans').filter({ hasText: 'Untitled' }).getByRole('link').click();
	await page.waitForURL(/\/notes\/[0-9a-f-]{36}$/);
	assert.notEqual(page.url().split('/').pop(), noteId);
	const open = sidebar.locator('a[aria-current="page"]').locator('xpath=..');
	await menu(page, open, 'Note', 'Delete note');
	await page.waitForURL(site.url + '/');

	// Deleting a folder moves its subfolders up.
	await openNotes(page);
	await menu(page, folderRow(tree, 'Plans'), 'Folder', 'Delete folder');
	await folderRow(tree, 'Plans').waitFor({ state: 'detached' });
	assert.deepEqual(await rowTexts(topRows(tree)), ['Work']);

	// The frame's own "New folder" button names the new folder in the sidebar's tree.
	await page
		.getByRole('navigation', { name: 'Primary' })
		.getByRole('button', { name: 'New folder' })
		.click();
	const sidebarInput = sidebar.getByRole('textbox', { name: 'Folder name' });
	await sidebarInput.waitFor();
	await sidebarInput.fill('From the sidebar');
	await sidebarInput.press('Enter');
	await folderRow(tree, 'From the sidebar').waitFor();
	assert.deepEqual(errors, []);
	await context.close();
});

test('a menu opens below its trigger, or above it near the bottom, and closes on Escape or outside', async () => {
	const { context, page } = await device({ width: 1000, height: 420 });
	await page.goto(site.url + '/notes');
	const tree = pageTree(page);
	await tree.getByText('No notes yet.').waitFor();
	for (let i = 0; i < 6; i++) {
		await tree.getByRole('button', { name: 'New folder' }).click();
		await renameTo(page, `F${i}`);
	}
	const width = 1000;
	const height = 420;
	let sawAbove = false;
	let sawBelow = false;
	for (const name of ['F5', 'F0']) {
		const trigger = folderRow(tree, name).getByRole('button', { name: 'Folder actions' });
		await trigger.scrollIntoViewIfNeeded();
		await trigger.click();
		const t = await trigger.evaluate((el) => el.getBoundingClientRect().toJSON());
		const m = await page.getByRole('menu').evaluate((el) => el.getBoundingClientRect().toJSON());
		assert.ok(Math.abs(width - m.right - (width - t.right)) < 1, 'right edges line up');
		if (t.bottom + 220 > height) {
			sawAbove = true;
			assert.ok(Math.abs(m.bottom - (t.top - 4)) < 1, `menu above: ${m.bottom} vs ${t.top}`);
		} else {
			sawBelow = true;
			assert.ok(Math.abs(m.top - (t.bottom + 4)) < 1, `menu below: ${m.top} vs ${t.bottom}`);
		}
		// The trigger's second click closes it.
		await trigger.click();
		await page.getByRole('menu').waitFor({ state: 'detached' });
	}
	assert.ok(sawAbove && sawBelow, 'both placements were tried');

	const trigger = folderRow(tree, 'F0').getByRole('button', { name: 'Folder actions' });
	await trigger.click();
	await page.keyboard.press('Escape');
	await page.getByRole('menu').waitFor({ state: 'detached' });
	await trigger.click();
	await tree.getByRole('heading', { name: 'Notes' }).click();
	await page.getByRole('menu').waitFor({ state: 'detached' });
	await context.close();
});

test('a second device of the same user sees the tree and its changes through the relay', async () => {
	const email = `tree-${Date.now()}@example.invalid`;
	const password = 'correct horse 2';
	const first = await device();
	await first.page.goto(site.url + '/notes');
	await signIn(first.page, '/sign-up/email', { email, password, name: 'Tree' });
	// The frame checks the session after every navigation and then connects the index.
	await first.page.goto(site.url + '/notes');
	const a = pageTree(first.page);
	await a.getByRole('button', { name: 'New folder' }).click();
	await renameTo(first.page, 'Shared between devices');
	await menu(first.page, folderRow(a, 'Shared between devices'), 'Folder', 'New folder');
	await renameTo(first.page, 'Inner');

	const second = await device();
	await second.page.goto(site.url + '/notes');
	await signIn(second.page, '/sign-in/email', { email, password });
	await second.page.goto(site.url + '/notes');
	const b = pageTree(second.page);
	// Expanded on the first device, so open here too.
	await childRows(b, 'Shared between devices').filter({ hasText: 'Inner' }).waitFor();

	// Changes travel both ways.
	await menu(second.page, folderRow(b, 'Inner'), 'Folder', 'Rename');
	await renameTo(second.page, 'Renamed elsewhere');
	await folderRow(a, 'Renamed elsewhere').waitFor();
	await menu(first.page, folderRow(a, 'Renamed elsewhere'), 'Folder', 'Delete folder');
	await folderRow(b, 'Renamed elsewhere').waitFor({ state: 'detached' });
	await b.getByText('Empty folder').waitFor();
	assert.deepEqual(first.errors, []);
	assert.deepEqual(second.errors, []);
	await first.context.close();
	await second.context.close();
});
