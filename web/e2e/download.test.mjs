// The download page in the browser build, served the way a static host serves it: with the
// published checksum file, without one (404), and on a host that answers a missing file with
// its start page.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { deploymentContext, root, startDeployment } from './harness.mjs';

const INSTALLER = 'Tavelo_0.12.5_universal.dmg';
const DIGEST = '2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae';

let deployment;

before(async () => {
	deployment = await startDeployment();
	await mkdir(join(root, 'artifacts/pages'), { recursive: true });
});

after(() => deployment?.stop());

/** The page on a host whose checksum file answers with `checksum` (nothing: the host's own answer). */
async function open(checksum) {
	const context = await deploymentContext(deployment, { viewport: { width: 1200, height: 800 } });
	const asked = [];
	if (checksum) {
		await context.route(`**/download/${INSTALLER}.sha256`, (route) => {
			asked.push(route.request().method());
			return route.fulfill(checksum);
		});
	}
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(String(e)));
	await page.goto(deployment.site.url + '/download');
	await page.getByRole('heading', { name: 'Tavelo for Mac' }).waitFor();
	return { context, page, errors, asked };
}

const verify = (page) => page.getByRole('region', { name: 'Verify the download' });
const checksumLink = (page) =>
	verify(page).getByRole('link', { name: 'Download the checksum file' });

test('a published checksum shows under the command, alone, and the link goes away', async () => {
	const { context, page, errors, asked } = await open({
		contentType: 'text/plain',
		body: `${DIGEST}  ${INSTALLER}\n`
	});
	await verify(page).locator('.digest').waitFor();
	assert.deepEqual(asked, ['GET']);
	assert.equal(await verify(page).locator('.digest').innerText(), DIGEST);
	assert.equal(
		await verify(page).locator('pre').innerText(),
		`shasum -a 256 ~/Downloads/${INSTALLER}\n${DIGEST}`
	);
	assert.equal(await checksumLink(page).count(), 0);

	assert.equal(await page.title(), 'Download Tavelo');
	assert.equal(
		await page.locator('meta[name="description"]').getAttribute('content'),
		'Download the Tavelo desktop app for macOS. Universal build, mirrors a folder of .md files on your own disk, and works offline.'
	);
	const get = page.getByRole('link', { name: 'Download Tavelo' });
	assert.equal(await get.getAttribute('href'), `/download/${INSTALLER}`);
	assert.equal(await get.getAttribute('download'), INSTALLER);
	assert.equal(await page.locator('.version').innerText(), 'Version 0.12.5 · Universal macOS app');
	assert.equal(await page.locator('.lead code').innerText(), '.md');

	await page.screenshot({ path: join(root, 'artifacts/pages/download.png') });
	assert.deepEqual(errors, []);
	await context.close();
});

test('without a readable checksum the page keeps the link to the file and shows no digest', async () => {
	const cases = [
		['the file is missing (404)', { status: 404, contentType: 'text/plain', body: DIGEST }],
		// The loopback host, like many static hosts, answers a missing file with the start page.
		['the host answers with its start page', undefined],
		['the file holds something else', { contentType: 'text/plain', body: 'coming soon\n' }]
	];
	for (const [what, checksum] of cases) {
		const { context, page, errors } = await open(checksum);
		await page.waitForLoadState('networkidle');
		assert.equal(await checksumLink(page).count(), 1, what);
		assert.equal(await checksumLink(page).getAttribute('download'), `${INSTALLER}.sha256`, what);
		assert.equal(await checksumLink(page).getAttribute('href'), `/download/${INSTALLER}.sha256`);
		assert.equal(await verify(page).locator('.digest').count(), 0, what);
		assert.equal(
			await verify(page).locator('pre').innerText(),
			`shasum -a 256 ~/Downloads/${INSTALLER}`,
			what
		);
		if (!checksum)
			await page.screenshot({ path: join(root, 'artifacts/pages/download-no-checksum.png') });
		assert.deepEqual(errors, [], what);
		await context.close();
	}
});
