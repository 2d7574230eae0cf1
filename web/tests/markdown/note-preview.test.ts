// NotePreview in headless Chromium, where layout and scrolling are real: what the note page gets
// from onReady, which HTML it shows, and when the title bar shows.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import type { Browser, Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { serveBuild } from '../../../dev/servers/web-server.mjs';

const web = join(import.meta.dirname, '../..');
let out: string;
let site: { url: string; close: () => Promise<void> };
let browser: Browser;
let page: Page;

beforeAll(async () => {
	out = await mkdtemp(join(tmpdir(), 'tavelo-preview-'));
	await build({
		root: join(import.meta.dirname, 'preview-page'),
		configFile: false,
		logLevel: 'warn',
		plugins: [svelte()],
		resolve: { alias: [{ find: /^\$lib\//, replacement: join(web, 'src/lib') + '/' }] },
		build: { outDir: out, emptyOutDir: true, minify: false, reportCompressedSize: false }
	});
	site = await serveBuild(out, 0);
	// The browser tests' own launcher (Debian's Chromium and its flags), kept out of the typed sources.
	const harness = join(web, 'e2e/harness.mjs');
	const { launchBrowser } = (await import(harness)) as { launchBrowser(): Promise<Browser> };
	browser = await launchBrowser();
	page = await browser.newPage();
	await page.goto(site.url);
	await page.waitForFunction(() => 'setInputs' in window);
}, 120_000);

afterAll(async () => {
	await browser?.close();
	await site?.close();
	if (out) await rm(out, { recursive: true, force: true });
});

type Inputs = Record<string, string | undefined>;
const setInputs = (inputs: Inputs) =>
	page.evaluate(
		(next) => (window as unknown as { setInputs(n: Inputs): Promise<void> }).setInputs(next),
		inputs
	);
const titleShown = () =>
	page.locator('header.title-bar').evaluate((el) => el.classList.contains('visible'));
const scrollTo = (top: number) =>
	page.locator('.preview').evaluate(async (el, top) => {
		el.scrollTop = top;
		await new Promise((resolve) => requestAnimationFrame(resolve));
	}, top);

// A picture that loads at once (one that fails to load is drawn as its text, at a moment of
// its own).
const IMAGE = 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';

// Paragraphs of one line each, so block bottoms sit at known places.
const longNote = Array.from({ length: 60 }, (_, i) => `Paragraph ${i}.`).join('\n\n');

describe('NotePreview', () => {
	it('hands the scrolling element to onReady once, and sets the fonts as custom properties', async () => {
		await setInputs({ bodyFont: 'serif', headingFont: undefined });
		const ready = await page.evaluate(() => {
			const list = (window as unknown as { previewReady: HTMLElement[] }).previewReady;
			return list.map((el) => [
				el.className.split(' ').includes('preview'),
				el.parentElement?.className.includes('preview-shell')
			]);
		});
		expect(ready).toEqual([[true, true]]);
		const shell = page.locator('.preview-shell');
		expect(await shell.evaluate((el) => el.style.getPropertyValue('--preview-body-font'))).toBe(
			'serif'
		);
		expect(await shell.evaluate((el) => el.style.getPropertyValue('--preview-heading-font'))).toBe(
			'var(--font-body)'
		);
		expect(await page.locator('header.title-bar').getAttribute('aria-hidden')).toBe('true');
	});

	it('shows the rendered content, or the prerendered HTML when given', async () => {
		await setInputs({ content: '# Hello', prerendered: undefined });
		expect(await page.locator('.preview article').innerHTML()).toContain(
			'<h1 data-source-line="0">Hello</h1>'
		);
		await setInputs({ prerendered: '<p data-source-line="0">Welcome</p>' });
		expect(await page.locator('.preview article p').textContent()).toBe('Welcome');
		expect(await page.locator('.preview article h1').count()).toBe(0);
		await setInputs({ prerendered: undefined, content: 'Back' });
		expect(await page.locator('.preview article p').textContent()).toBe('Back');
	});

	it('keeps the title bar hidden for an empty note', async () => {
		await setInputs({ content: '' });
		expect(await titleShown()).toBe(false);
		await scrollTo(500);
		expect(await titleShown()).toBe(false);
	});

	it('shows the title once the first block has scrolled under the bar', async () => {
		await setInputs({ content: longNote, title: 'A long note' });
		expect(await page.locator('header.title-bar').textContent()).toBe('A long note');
		await scrollTo(0);
		expect(await titleShown()).toBe(false);
		const first = page.locator('.preview article p').first();
		// The first block's bottom, measured from the pane's top at scroll 0.
		const bottom = await first.evaluate((el) => {
			const pane = el.closest('.preview')!;
			return el.getBoundingClientRect().bottom - pane.getBoundingClientRect().top;
		});
		const bar = 48;
		await scrollTo(bottom - bar - 2);
		expect(await titleShown()).toBe(false);
		await scrollTo(bottom - bar + 1);
		expect(await titleShown()).toBe(true);
		await scrollTo(0);
		expect(await titleShown()).toBe(false);
	});

	it('hides the title when the shown text goes away while scrolled', async () => {
		await setInputs({ content: longNote });
		await scrollTo(2000);
		expect(await titleShown()).toBe(true);
		await setInputs({ content: '' });
		expect(await titleShown()).toBe(false);
	});

	it('floats an aligned image beside the text, and not in a narrow window', async () => {
		await setInputs({ content: '![a](a.png){data-align=right} Text beside it.' });
		const float = () =>
			page.locator('.preview article p').evaluate((el) => getComputedStyle(el).float);
		expect(await float()).toBe('right');
		await page.setViewportSize({ width: 600, height: 600 });
		expect(await float()).toBe('none');
		await page.setViewportSize({ width: 1280, height: 720 });
	});

	it('lays a long note out in runs whose blocks sit where they would sit without runs', async () => {
		const section = (i: number): string =>
			[
				`Kicker ${i}`,
				`## Heading ${i}`,
				'',
				`Paragraph ${i} `.repeat(20),
				'',
				`Another paragraph ${i}.`,
				'',
				`### Small heading ${i}`,
				'',
				'- item\n\n  loose item text\n- second',
				'',
				'> quoted\n>\n> - [x] task',
				'',
				`![image](${IMAGE}#${i}){data-align=${i % 2 ? 'left' : 'right'}} Beside the image ${i}.`,
				'',
				'Text after the image.',
				'',
				'```js\nconst a = 1;\n```',
				'',
				'Term\n: definition',
				'',
				'| a | b |\n|---|---|\n| 1 | 2 |',
				'',
				'---',
				'',
				'#### Fourth',
				'',
				'Closing words.',
				'',
				`# Big heading ${i}`,
				'',
				'```\nplain code\n```',
				'',
				'###### Six',
				'',
				'##### Five',
				'',
				'Last paragraph.',
				''
			].join('\n');
		await setInputs({ content: Array.from({ length: 30 }, (_, i) => section(i)).join('\n') });
		const runs = page.locator('.preview article > .preview-group');
		// Runs are parsed in turns after the first.
		expect(await runs.first().locator('[data-source-line]').count()).toBeGreaterThan(0);
		await page.waitForFunction(() =>
			[...document.querySelectorAll('.preview article > .preview-group')].every(
				(run) => run.childElementCount > 0
			)
		);
		// Images change size once loaded, and those of the runs rendered last may not be yet.
		await page.waitForFunction(() => [...document.images].every((image) => image.complete));
		const { count, moved, sameMarkup } = await page.locator('.preview').evaluate((pane) => {
			const article = pane.querySelector('article')!;
			const groups = [...article.querySelectorAll<HTMLElement>(':scope > .preview-group')];
			// Laid out as a run is once on screen, every run at once.
			for (const group of groups) {
				group.style.contentVisibility = 'visible';
				group.style.contain = 'layout style paint';
			}
			const blocks = [...article.querySelectorAll('*:not(.preview-group)')];
			const tops = () => blocks.map((el) => el.getBoundingClientRect().top);
			const grouped = tops();
			for (const group of groups) group.replaceWith(...group.childNodes);
			const plain = tops();
			const whole = document.createElement('template');
			whole.innerHTML = (window as unknown as { shownHtml(): string }).shownHtml();
			const moved = plain.flatMap((top, k) =>
				Math.abs(top - grouped[k]) > 0.5
					? [
							`${blocks[k].tagName} ${(top - grouped[k]).toFixed(1)} after ${blocks[k].previousElementSibling?.outerHTML.slice(0, 50)}`
						]
					: []
			);
			return { count: groups.length, moved, sameMarkup: whole.innerHTML === article.innerHTML };
		});
		expect(count).toBeGreaterThan(5);
		expect(moved).toEqual([]);
		// Parsed a run at a time, the note is the same nodes as parsed whole.
		expect(sameMarkup).toBe(true);
	});
});

describe('a long note rendered a few runs at a time', () => {
	const note = (part: (i: number) => string[], end: string[] = []): string =>
		[
			...Array.from({ length: 80 }, (_, i) =>
				[`## Part ${i}`, '', `Words of part ${i}.`, '', 'More words.', '', ...part(i)].join('\n')
			),
			...end
		].join('\n\n');
	// Referred to in the first part, in the middle and in the last; defined in the middle and at
	// the end.
	const footnotes = note(
		(i) =>
			i === 1
				? ['Early[^a] mention.']
				: i === 40
					? ['Middle[^b] and again[^a].', '', '[^b]: Defined in the middle.']
					: i === 78
						? ['Late^[inline] note[^c].']
						: [],
		['[^a]: First.', '[^c]: Last.']
	);
	const lineOf = (text: string, line: string): number => text.split('\n').indexOf(line);

	// [what, note, reading line]
	const notes: [string, string, number][] = [
		['fences holding blank lines', note((i) => ['```', `code ${i}`, '', '', 'more', '```']), 0],
		['loose lists', note((i) => [`- a ${i}`, '', `- b ${i}`, '', '  continued', '', '- c']), 0],
		['footnotes before and after the part shown', footnotes, 0],
		['a reading position in the middle', footnotes, lineOf(footnotes, '## Part 50')],
		[
			'reference definitions at the end',
			note(
				(i) => [`A [link][r${i % 3}] and [another][far].`],
				['[r0]: /zero', '[r1]: /one "One"', '[r2]: <two>', '[far]: https://example.com/far']
			),
			0
		],
		[
			'aligned images',
			note((i) =>
				i % 3 ? [] : [`![a](a${i}.png){data-align=${i % 2 ? 'left' : 'right'}} Beside.`]
			),
			0
		],
		['Windows line ends', footnotes.replace(/\n/g, '\r\n'), lineOf(footnotes, '## Part 60')]
	];

	it.each(notes)('ends as the whole rendering: %s', async (_what, text, line) => {
		const filled = await page.evaluate(
			([text, line]) =>
				(window as unknown as { showAnew(t: string, l: number): Promise<boolean[]> }).showAnew(
					text,
					line
				),
			[text, line] as const
		);
		// Only the first run and those at the reading line are rendered at once.
		expect(filled.length).toBeGreaterThan(5);
		expect(filled.filter(Boolean).length).toBeLessThanOrEqual(3);
		if (line > 0)
			expect(await page.locator(`.preview [data-source-line="${line}"]`).count()).toBe(1);
		await page.waitForFunction(() =>
			[...document.querySelectorAll<HTMLElement>('.preview article > .preview-group')].every(
				(run) => run.style.height === ''
			)
		);
		const same = await page.locator('.preview article').evaluate((article, text) => {
			const shown = article.cloneNode(true) as HTMLElement;
			for (const run of shown.querySelectorAll(':scope > .preview-group'))
				run.replaceWith(...run.childNodes);
			const whole = document.createElement('template');
			whole.innerHTML = (window as unknown as { wholeHtml(t: string): string }).wholeHtml(text);
			return shown.innerHTML === whole.innerHTML;
		}, text);
		expect(same).toBe(true);
	});
});
