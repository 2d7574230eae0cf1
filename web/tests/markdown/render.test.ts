// @vitest-environment jsdom
// The renderer's HTML contract on jsdom: the pre-pass, the source-line stamps the note page
// scrolls by, code, footnotes, task lists, dark images, the attribute allow-list, and what the
// sanitised output keeps and drops.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import markdownIt from 'markdown-it';
import footnote from 'markdown-it-footnote';
import { describe, expect, it } from 'vitest';

import { normalizeDefinitionMarkers, renderMarkdown, renderMarkdownTrusted } from '$lib/markdown';
import { footnoteTailApart } from '$lib/markdown/render';

function dom(html: string): HTMLElement {
	const body = document.createElement('body');
	body.innerHTML = html;
	return body;
}

const render = (markdown: string): HTMLElement => dom(renderMarkdown(markdown));

/** The top-level blocks as "tag line" (line empty when the block is not stamped). */
function blocks(markdown: string): string[] {
	return [...render(markdown).children].map((el) =>
		`${el.tagName.toLowerCase()} ${el.getAttribute('data-source-line') ?? ''}`.trim()
	);
}

describe('normalizeDefinitionMarkers', () => {
	// [what, text, expected]
	it.each([
		['a colon under a term gets its blank', 'Term\n:def', 'Term\n: def'],
		['a tilde under a term gets its blank', 'Term\n~def', 'Term\n~ def'],
		['double tildes: a blank after the first', 'Term\n~~def~~', 'Term\n~ ~def~~'],
		['up to three blanks or a tab before the marker', 'T\n   :a\n\t:b', 'T\n   : a\n\t: b'],
		['four blanks are code, not a marker', 'Term\n    :def', 'Term\n    :def'],
		['already spaced', 'Term\n: def', 'Term\n: def'],
		['the first line', ':def\nx', ':def\nx'],
		['after an empty line', 'Term\n\n:def', 'Term\n\n:def'],
		['after a line of white space', 'Term\n \t\n:def', 'Term\n \t\n:def'],
		['a whole-line emoji short name', 'Text\n:smile:\n  :+1:  ', 'Text\n:smile:\n  :+1:  '],
		['an emoji name with more after it is a marker', 'T\n:smile: hi', 'T\n: smile: hi'],
		['a closing tilde fence', 'Text\n~~~\ncode\n~~~\nafter', 'Text\n~~~\ncode\n~~~\nafter'],
		['lines inside a backtick fence', 'T\n```\na\n:b\n~c\n```', 'T\n```\na\n:b\n~c\n```'],
		['a longer closing fence', '~~~\nx\n:y\n~~~~\nT\n:d', '~~~\nx\n:y\n~~~~\nT\n: d'],
		[
			'a fence inside a list item',
			'- a\n\n  ```\n  x\n  :y\n  ```',
			'- a\n\n  ```\n  x\n  :y\n  ```'
		],
		['a fence inside a quote', '> ~~~\n> x\n> ~~~\nT\n:d', '> ~~~\n> x\n> ~~~\nT\n: d'],
		['an unclosed fence runs to the end', 'T\n```\nx\n:y', 'T\n```\nx\n:y'],
		['after a fence the rule applies again', '```\nx\n```\nTerm\n:def', '```\nx\n```\nTerm\n: def']
	])('%s', (_what, text, expected) => {
		const result = normalizeDefinitionMarkers(text);
		expect(result).toBe(expected);
		expect(result.split('\n')).toHaveLength(text.split('\n').length);
	});

	it('reads CR and CRLF as line breaks, as the renderer does', () => {
		expect(normalizeDefinitionMarkers('Term\r\n:a\rx\r:b')).toBe('Term\n: a\nx\n: b');
	});
});

describe('definition lists', () => {
	// [what, markdown, terms, definitions]
	it.each([
		['a colon directly after the term', 'Term\n:meaning', ['Term'], ['meaning']],
		['a tilde directly after the term', 'Term\n~meaning', ['Term'], ['meaning']],
		['double tildes start a definition', 'Term\n~~meaning', ['Term'], ['~meaning']],
		['the usual spaced form', 'Term\n: one\n: two', ['Term'], ['one', 'two']],
		['after an empty line it is a paragraph', 'Term\n\n:meaning', [], []]
	])('%s', (_what, markdown, terms, definitions) => {
		const html = render(markdown);
		expect([...html.querySelectorAll('dt')].map((el) => el.textContent)).toEqual(terms);
		expect([...html.querySelectorAll('dd')].map((el) => el.textContent)).toEqual(definitions);
	});

	it('a short name on its own line under text stays an emoji', () => {
		const html = render('Feeling\n:smile:');
		expect(html.querySelector('dl')).toBeNull();
		expect(html.querySelector('p')?.textContent).toBe('Feeling\n😄');
	});

	it('a closing "~~~" fence closes its block and the rest is not code', () => {
		const html = render('Intro\n~~~\nconst a = 1;\n~~~\n\nAfter **bold**');
		expect(html.querySelectorAll('pre')).toHaveLength(1);
		expect(html.querySelector('code')?.textContent).toBe('const a = 1;\n');
		expect(html.querySelector('p:last-child strong')?.textContent).toBe('bold');
	});
});

describe('source lines and kickers', () => {
	// [what, markdown, blocks as "tag line"]
	it.each([
		['kicker right above a heading', 'Kicker\n# Heading', ['p 0', 'h1 1']],
		['an empty line between: no kicker', 'Kicker\n\n# Heading', ['p 0', 'h1 2']],
		[
			'every kind of top-level block',
			'a\n\n> q\n\n- i\n\n***\n\n| x |\n|---|\n| y |',
			['p 0', 'blockquote 2', 'ul 4', 'hr 6', 'table 8']
		],
		['a definition list', 'Term\n:def\n\nText', ['dl 0', 'p 3']]
	])('%s', (_what, markdown, expected) => {
		expect(blocks(markdown)).toEqual(expected);
	});

	// [what, markdown, kicker expected]
	it.each([
		['one line, then an ATX heading', 'Kicker\n## Heading', true],
		['a two-line paragraph', 'One\ntwo\n## Heading', false],
		['an empty line between', 'Kicker\n\n## Heading', false],
		['a heading further down', 'Kicker\n\nText\n## Heading', false],
		['a paragraph inside a quote', '> Kicker\n> ## Heading', false]
	])('kicker: %s', (_what, markdown, kicker) => {
		const first = render(markdown).querySelector('p');
		expect(first?.classList.contains('heading-kicker')).toBe(kicker);
	});

	it('fenced code is stamped on its code element, indented code on its pre', () => {
		const html = render('Text\n\n```js\nlet a;\n```\n\n    plain');
		const [fenced, indented] = html.querySelectorAll('pre');
		expect(fenced.hasAttribute('data-source-line')).toBe(false);
		expect(fenced.querySelector('code')?.getAttribute('data-source-line')).toBe('2');
		expect(indented.getAttribute('data-source-line')).toBe('6');
		expect(indented.querySelector('code')?.hasAttribute('data-source-line')).toBe(false);
	});

	it('nested blocks and the footnote section are not stamped', () => {
		const html = render('- item\n\n  para\n\n> quoted\n\nNote[^1]\n\n[^1]: text');
		const stamped = [...html.querySelectorAll('[data-source-line]')];
		expect(stamped.map((el) => el.parentElement)).toEqual(stamped.map(() => html));
		expect(html.querySelector('.footnotes [data-source-line]')).toBeNull();
		expect(html.querySelector('.footnotes')?.hasAttribute('data-source-line')).toBe(false);
	});
});

describe('fenced code', () => {
	// [what, fence word, language class, highlighted]
	it.each([
		['a known grammar', 'js', 'language-js', true],
		['an upper-case alias, looked up lower-cased', 'TS', 'language-TS', true],
		['the word only, attributes after it ignored', 'python extra', 'language-python', true],
		['an unknown word', 'nosuchlang', 'language-nosuchlang', false],
		['no word', '', null, false]
	])('%s', (_what, word, languageClass, highlighted) => {
		const code = render('```' + word + '\nif (a < b) return "x" & 1;\n```').querySelector(
			'pre > code'
		);
		expect(code?.getAttribute('class')).toBe(languageClass);
		expect(code?.textContent).toBe('if (a < b) return "x" & 1;\n');
		expect(code?.querySelector('span[class^="hljs-"]') !== null).toBe(highlighted);
	});

	it('escapes the code of an unknown language', () => {
		const html = renderMarkdownTrusted('```nosuchlang\n<b>"a" & b</b>\n```');
		expect(html).toContain('&lt;b&gt;&quot;a&quot; &amp; b&lt;/b&gt;');
	});

	it('reads a single-file component: markup, script and style in their languages', () => {
		const code = render(
			'```vue\n<template>\n  <p class="x">{{ n }}</p>\n</template>\n<script setup lang="ts">\nconst n: number = 1\n</script>\n<style scoped>\n.x { color: red }\n</style>\n```'
		).querySelector('code.language-vue');
		expect([...code!.querySelectorAll('.hljs-name')].map((el) => el.textContent)).toEqual([
			'template',
			'p',
			'p',
			'template',
			'script',
			'script',
			'style',
			'style'
		]);
		expect(code!.querySelector('.language-typescript .hljs-keyword')?.textContent).toBe('const');
		expect(code!.querySelector('.language-css .hljs-selector-class')?.textContent).toBe('.x');
	});
});

describe('footnotes', () => {
	const html = () => render('One[^a] two[^b] three[^a].\n\n[^b]: Bee.\n[^a]: Ay.');

	it('numbers by first reference and counts repeats, without brackets', () => {
		const refs = [...html().querySelectorAll('sup.footnote-ref > a')].map((a) => [
			a.textContent,
			a.getAttribute('href'),
			a.id
		]);
		expect(refs).toEqual([
			['1', '#fn1', 'fnref1'],
			['2', '#fn2', 'fnref2'],
			['1:1', '#fn1', 'fnref1:1']
		]);
	});

	it('lists the notes after a rule, each with one back link per reference', () => {
		const body = html();
		const section = body.querySelector('hr.footnotes-sep + section.footnotes');
		const items = [...section!.querySelectorAll('ol.footnotes-list > li.footnote-item')];
		expect(items.map((li) => li.id)).toEqual(['fn1', 'fn2']);
		const backrefs = (li: Element) =>
			[...li.querySelectorAll('a.footnote-backref')].map((a) => [
				a.getAttribute('href'),
				a.textContent
			]);
		expect(backrefs(items[0])).toEqual([
			['#fnref1', '\u21a9\ufe0e'],
			['#fnref1:1', '\u21a9\ufe0e']
		]);
		expect(backrefs(items[1])).toEqual([['#fnref2', '\u21a9\ufe0e']]);
		expect(items[0].textContent?.trim()).toBe('Ay. \u21a9\ufe0e \u21a9\ufe0e');
	});

	it('gathers the same section as the plugin itself does', () => {
		const plugin = markdownIt().use(footnote);
		const apart = markdownIt().use(footnote);
		const tail = apart.core.ruler.__rules__.find((rule) => rule.name === 'footnote_tail')!;
		apart.core.ruler.at('footnote_tail', footnoteTailApart(tail.fn));
		const notes = [
			'No notes at all.',
			'One[^a] two[^b] three[^a].\n\n[^b]: Bee.\n[^a]: Ay.',
			'Inline^[one] and^[two *em*] and[^c].\n\n[^c]: Sea\n\n    with a second paragraph.',
			'Unused definition.\n\n[^u]: Never referred to.\n\nAfter it.',
			'A reference without definition[^none].',
			'- in a list[^l]\n\n  [^l]: Inside the item.\n\n> quoted[^q]\n>\n> [^q]: Inside the quote.',
			'[^outer]: Outer\n    [^inner]: Inner\n\n    back in outer\n\nText[^outer][^inner].',
			'Ends with a definition[^e].\n\n[^e]: Last.\n'
		];
		for (const note of notes) expect(apart.render(note)).toBe(plugin.render(note));
	});

	it('starts again at 1 on every render, inline notes included', () => {
		html();
		const refs = render('Text^[inline] and[^x].\n\n[^x]: X.').querySelectorAll('.footnote-ref a');
		expect([...refs].map((a) => a.textContent)).toEqual(['1', '2']);
	});
});

describe('task lists', () => {
	it('turns markers into disabled checkboxes that clicking does not change', () => {
		const body = render('- [ ] open\n- [x] done\n- [X] also done\n- plain');
		const list = body.querySelector('ul');
		expect(list?.className).toBe('contains-task-list');
		const items = [...list!.querySelectorAll('li')];
		expect(items.map((li) => li.className)).toEqual([
			'task-list-item',
			'task-list-item',
			'task-list-item',
			''
		]);
		const boxes = [...body.querySelectorAll('input')];
		expect(boxes.map((box) => [box.type, box.className, box.disabled, box.checked])).toEqual([
			['checkbox', 'task-list-item-checkbox', true, false],
			['checkbox', 'task-list-item-checkbox', true, true],
			['checkbox', 'task-list-item-checkbox', true, true]
		]);
		for (const box of boxes) box.click();
		expect(boxes.map((box) => box.checked)).toEqual([false, true, true]);
		expect(items[0].textContent).toBe(' open');
	});
});

describe('images', () => {
	// [what, attribute block, dark source or null]
	it.each([
		['a second file for the dark appearance', '{data-dark=dark.png}', 'dark.png'],
		['a path', '{data-dark=/img/dark@2x.png}', '/img/dark@2x.png'],
		['normalised like a link address', '{data-dark="night shot.png"}', 'night%20shot.png'],
		['a script address is dropped', '{data-dark="javascript:alert(1)"}', null],
		['a mixed-case script address is dropped', '{data-dark="JavaScript:alert(1)"}', null],
		['a non-image data address is dropped', '{data-dark="data:text/html,<b>x</b>"}', null],
		['a vbscript address is dropped', '{data-dark="vbscript:msgbox(1)"}', null]
	])('%s', (_what, block, dark) => {
		const body = render(`![Alt](light.png)${block}`);
		const img = body.querySelector('img');
		expect(img?.getAttribute('src')).toBe('light.png');
		expect(img?.getAttribute('alt')).toBe('Alt');
		expect(img?.hasAttribute('data-dark')).toBe(false);
		const source = body.querySelector('picture > source');
		if (dark === null) {
			expect(body.querySelector('picture')).toBeNull();
			return;
		}
		expect(source?.getAttribute('srcset')).toBe(dark);
		expect(source?.getAttribute('media')).toBe('(prefers-color-scheme: dark)');
		expect(source?.nextElementSibling).toBe(img);
	});

	it('the unsanitised rendering drops a refused dark address too', () => {
		const html = renderMarkdownTrusted('![a](light.png){data-dark="javascript:alert(1)"}');
		expect(html).toBe('<p data-source-line="0"><img src="light.png" alt="a"></p>\n');
	});

	it('an image with data-align keeps it', () => {
		expect(render('![a](a.png){data-align=right}').querySelector('img')?.dataset.align).toBe(
			'right'
		);
	});
});

describe('attributes', () => {
	// [what, markdown, selector, attributes expected on that element]
	it.each([
		[
			'a heading keeps only its id',
			'# Title {.big #intro}',
			'h1',
			{ id: 'intro', 'data-source-line': '0' }
		],
		[
			'style, handlers and other data are dropped',
			'Text {style="color:red" onclick=alert(1) data-x=1 title=t}',
			'p',
			{ 'data-source-line': '0' }
		],
		[
			'a call-to-action link',
			'[Get it](https://example.com){data-cta=primary}',
			'a',
			{
				href: 'https://example.com',
				'data-cta': 'primary'
			}
		],
		[
			'an aligned image',
			'![a](a.png){data-align=left #pic}',
			'img',
			{
				src: 'a.png',
				alt: 'a',
				'data-align': 'left',
				id: 'pic'
			}
		]
	])('%s', (_what, markdown, selector, expected) => {
		const el = render(markdown).querySelector(selector)!;
		expect(Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]))).toEqual(expected);
	});

	it('an id that would shadow a property of the document is removed, the element stays', () => {
		const heading = render('# Cookies {#cookie}').querySelector('h1');
		expect(heading?.textContent).toBe('Cookies');
		expect(heading?.hasAttribute('id')).toBe(false);
	});
});

describe('unsafe input', () => {
	it.each([
		['a script block', '<script>alert(1)</script>'],
		['inline', 'Text <script>alert(1)</script> more'],
		['an element with a handler', '<img src=x onerror=alert(1)>']
	])('raw HTML is shown as text: %s', (_what, markdown) => {
		const body = render(markdown);
		expect(body.querySelector('script, img')).toBeNull();
		expect(body.textContent).toContain(markdown.match(/<[^>]+>/)![0]);
	});

	// Addresses the renderer must not turn into links.
	it.each([
		'[x](javascript:alert(1))',
		'[x](JAVASCRIPT:alert(1))',
		'[x](&#106;avascript:alert(1))',
		'<javascript:alert(1)>',
		'[x](vbscript:msgbox(1))',
		'[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
		'<data:text/html,<script>alert(1)</script>>',
		'[x][r]\n\n[r]: javascript:alert(1)',
		'[x](file:///etc/passwd)'
	])('no link from %s', (markdown) => {
		const body = render(markdown);
		const hrefs = [...body.querySelectorAll('[href]')].map((el) => el.getAttribute('href'));
		expect(hrefs.filter((href) => !/^(https?:|mailto:|#)/.test(href ?? ''))).toEqual([]);
	});

	// [text, href]
	it.each([
		['https://example.com/a?b=1', 'https://example.com/a?b=1'],
		['www.example.com', 'http://www.example.com'],
		['see example.com today', 'http://example.com'],
		['mail me@example.com', 'mailto:me@example.com']
	])('bare address %s becomes a link', (text, href) => {
		expect(render(text).querySelector('a')?.getAttribute('href')).toBe(href);
	});
});

describe('sanitising', () => {
	const everything = [
		'Kicker',
		'# Title {#top}',
		'',
		'Term',
		':definition with ==mark==, H~2~O, x^2^ and :tada: (c) -- "quoted"...',
		'',
		'- [x] done',
		'- [ ] open',
		'',
		'![Logo](logo.png){data-dark=logo-dark.png}',
		'',
		'![Side](side.png){data-align=right} [Download](https://example.com/dl){data-cta=secondary}',
		'',
		'| a | b |',
		'|---|:-:|',
		'| 1 | 2 |',
		'',
		'```ts',
		'const a: number = 1; // one',
		'```',
		'',
		'    indented',
		'',
		'> quote with ~~strike~~ and a note[^1]',
		'',
		'[^1]: The note.'
	].join('\n');

	it('keeps everything the rendering produces', () => {
		expect(renderMarkdown(everything)).toBe(dom(renderMarkdownTrusted(everything)).innerHTML);
	});

	it('renders an empty note as nothing', () => {
		expect(renderMarkdown('')).toBe('');
	});
});

describe('a corpus of hostile notes', () => {
	const corpus = readFileSync(join(import.meta.dirname, 'xss-corpus.md'), 'utf8').split(/\n%%%\n/);
	const urlAttributes = [
		'href',
		'src',
		'srcset',
		'action',
		'formaction',
		'xlink:href',
		'poster',
		'cite',
		'data'
	];

	function scriptUrl(value: string): boolean {
		// As a browser reads it: control characters and white space inside the scheme do not count.
		const address = [...value].filter((c) => c.charCodeAt(0) > 0x20).join('');
		const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(address)?.[1]?.toLowerCase();
		return (
			scheme === 'javascript' ||
			scheme === 'vbscript' ||
			(scheme === 'data' && !/^data:image\/(png|gif|jpeg|webp);/i.test(address))
		);
	}

	it('has its cases', () => {
		expect(corpus.length).toBeGreaterThan(30);
	});

	it.each(corpus.map((source, i) => [i + 1, source]))(
		'case %i leaves no script, handler or script address',
		(_n, source) => {
			const body = render(source);
			expect(body.querySelector('script, iframe, object, embed, svg')).toBeNull();
			for (const el of body.querySelectorAll('*')) {
				for (const attribute of el.attributes) {
					expect(attribute.name).not.toMatch(/^on/i);
					if (urlAttributes.includes(attribute.name))
						for (const candidate of attribute.value.split(','))
							expect(scriptUrl(candidate.trim()), `${attribute.name}="${attribute.value}"`).toBe(
								false
							);
				}
			}
		}
	);
});
