// @vitest-environment jsdom
// renderMarkdown reuses the chunks of text it has rendered before; whatever it reuses, its answer
// must be byte for byte the whole text rendered and sanitised in one piece, also after edits
// that move lines, add or drop footnotes, or change what a reference link points to.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

import { renderMarkdown } from '$lib/markdown';
import { BlockCache } from '$lib/markdown/block-cache';
import {
	markdownRenderer,
	normalizeDefinitionMarkers,
	renderMarkdownWhole,
	sanitize,
	warmMarkdown
} from '$lib/markdown/render';

const same = (text: string): void => expect(renderMarkdown(text)).toBe(renderMarkdownWhole(text));

const base = [
	'Kicker',
	'# Title {#top}',
	'',
	'Intro with a [ref link][site], a note[^a] and an inline one^[inline text].',
	'',
	'- one',
	'- two',
	'',
	'  still two',
	'',
	'    indented after the list',
	'',
	'| a | b |',
	'|---|---|',
	'| 1 | 2 |',
	'',
	'{#table-id}',
	'',
	'1. first',
	'2. second',
	'',
	'{data-align=left}',
	'',
	'```ts',
	'const a = 1;',
	'',
	'const b = 2;',
	'```',
	'',
	'Term',
	':definition',
	'',
	'> quote "with" quotes',
	'>',
	'> - [x] task',
	'',
	'[site]: https://example.com/site',
	'',
	'[^a]: The note,',
	'',
	'    with a second paragraph.',
	'',
	'Last again[^a] and :smile: at https://example.org',
	'',
	'---',
	'',
	'Duplicate',
	'',
	'Duplicate'
].join('\n');

// Each edit is applied to the text the one before it left, so the cache holds the older chunks.
// [what, edit]
const edits: [string, (text: string) => string][] = [
	['the whole note', (t) => t],
	['the same text again', (t) => t],
	['a line added at the top moves every block', (t) => `New first line\n\n${t}`],
	['a character typed into the middle', (t) => t.replace('still two', 'still two!')],
	[
		'a blank line inside the list makes it loose',
		(t) => t.replace('- one\n- two', '- one\n\n- two')
	],
	['the kicker loses its heading', (t) => t.replace('# Title {#top}', 'Title')],
	['the kicker gets it back', (t) => t.replace('Kicker\nTitle', 'Kicker\n# Title')],
	['the reference points elsewhere', (t) => t.replace('example.com/site', 'example.net/other')],
	['the reference goes away', (t) => t.replace(/\[site\]: .*\n/, '')],
	['a footnote reference before the first', (t) => t.replace('Intro', 'Before[^b] intro')],
	['its definition arrives at the end', (t) => `${t}\n\n[^b]: Second note.`],
	['a footnote definition as the first block', (t) => `[^c]: Unused.\n\n${t}`],
	['all footnote references go', (t) => t.replace(/\[\^[abc]\](?!:)|\^\[inline text\]/g, '')],
	['a fence opened and left open', (t) => t.replace('Term', '```\nTerm')],
	['and closed again', (t) => t.replace('```\nTerm', 'Term')],
	['Windows line ends', (t) => t.replace(/\n/g, '\r\n')],
	['NUL characters', (t) => t.replace('first', 'fi\0rst')],
	['lines removed in the middle', (t) => t.replace(/\| a \|[^]*?\{#table-id\}\r?\n/, '')],
	['everything gone', () => ''],
	['and back', () => base]
];

describe('chunk by chunk rendering', () => {
	it('gives the whole rendering after every edit of a sequence', () => {
		let text = base;
		for (const [what, edit] of edits) {
			text = edit(text);
			expect(renderMarkdown(text), what).toBe(renderMarkdownWhole(text));
		}
	});

	// [what, text]
	it.each([
		['a one-line paragraph on a heading is a kicker', 'a\n# b\n\nc\n# d'],
		['an attribute paragraph after a list', '- a\n- b\n\n{#list}\n\nnext'],
		['an attribute paragraph after a rule', 'a\n\n---\n\n{#rule}'],
		['indented code after a list item', '- a\n\n\n    code\n\nb'],
		['a list continued after blank lines', '1. a\n\n\n   b\n\n2. c'],
		['lazy quote continuation', '> a\nb\n\n> c'],
		['setext heading', 'Title\n=====\n\ntext\n---'],
		['footnote references in order of first use', 'x[^2] y[^1]\n\n[^1]: one\n\n[^2]: two\n\nz[^2]'],
		['an unused footnote definition', '[^x]: never used\n\ntext'],
		['a footnote reference without its definition', 'text[^nope]'],
		['a reference defined after its use', '[a][x]\n\npara\n\n[x]: /there "T"'],
		['a reference definition only', '[x]: /there'],
		['blank lines around everything', '\n\n\na\n\n\n\nb\n\n\n'],
		['tabs and trailing spaces', '\ta\n\n  b  \n\t\n- c'],
		['an unclosed fence to the end', 'a\n\n```\nx\n\ny'],
		['the same block twice', 'same\n\nsame\n\nsame'],
		['a text that looks like a stamp', 'data-source-line="7" and data-source-line=&quot;8&quot;']
	])('%s', (_what, text) => {
		same(text);
		// Once more with every chunk remembered and at other lines.
		same(`${text}\n\nend`);
		same(`start\n\n${text}`);
	});

	it('a reference link follows its definition when only the definition changes', () => {
		for (const address of ['/one', '/two', '/one']) same(`See [it][x].\n\n[x]: ${address}`);
		same('See [it][x].');
	});

	it('gives the whole rendering of each hostile note', () => {
		const corpus = readFileSync(join(import.meta.dirname, 'xss-corpus.md'), 'utf8');
		for (const source of corpus.split(/\n%%%\n/)) same(source);
		same(corpus);
	});

	it('follows random edits of a long note', () => {
		// A fixed seed, so a failure can be replayed.
		let seed = 12345;
		const random = (n: number): number => {
			seed = (seed * 1103515245 + 12345) % 2147483648;
			return seed % n;
		};
		const pieces = ['\n', '\n\n', '# ', '- ', '> ', '```\n', '[^a]', '{#x}', ':', 'text ', '|'];
		let text = [base, base.replace(/\[\^a\]/g, '[^z]')].join('\n\n');
		for (let round = 0; round < 60; round++) {
			const at = random(text.length + 1);
			text =
				random(3) === 0
					? text.slice(0, at) + text.slice(at + 1 + random(20))
					: text.slice(0, at) + pieces[random(pieces.length)] + text.slice(at);
			expect(renderMarkdown(text), `round ${round}`).toBe(renderMarkdownWhole(text));
		}
	}, 60_000);
});

describe('a few chunks at a time', () => {
	// Footnotes referred to near the start, in the middle and at the end, defined in the middle
	// and at the end, after the reference definitions.
	const long = [
		base,
		'Early mention[^m] of a note defined in the middle.',
		...Array.from({ length: 20 }, (_, i) =>
			[
				`## Part ${i}`,
				'',
				i === 10
					? '[^m]: Defined in the middle.\n'
					: `A paragraph of part ${i} with a [link][site].`,
				'',
				'```',
				`code ${i}`,
				'',
				'```',
				'',
				`- loose ${i}`,
				'',
				`- list ${i}`
			].join('\n')
		),
		'Late mention[^late] and one inline^[late inline].',
		'[^late]: The last note.',
		'[site]: https://example.com/late'
	].join('\n\n');

	const range = (n: number): number[] => Array.from({ length: n }, (_, k) => k);
	// [what, the chunks asked for, a list of ranges each time]
	const orders: [string, (n: number) => [number, number][][]][] = [
		[
			'one at a time from the end',
			(n) =>
				range(n)
					.reverse()
					.map((k) => [[k, k + 1]])
		],
		[
			'the middle first, then both ends together',
			(n) => [
				[[n >> 1, (n >> 1) + 3]],
				[
					[0, 2],
					[n - 2, n]
				]
			]
		],
		['all but the last chunk, which holds footnotes', (n) => [[[0, n - 1]]]]
	];
	const notes: [string, string][] = [
		['footnotes and references all through', long],
		['Windows line ends', long.replace(/\n/g, '\r\n')]
	];

	it.each(
		notes.flatMap(([what, text]) => orders.map(([how, order]) => [what, how, text, order] as const))
	)('gives the whole rendering, in runs too: %s, %s', (_what, _how, text, order) => {
		// A cache of its own, so that every chunk is rendered by the order under test.
		const plan = new BlockCache(markdownRenderer).plan(normalizeDefinitionMarkers(text), sanitize);
		const n = plan.chunks.length;
		expect(n).toBeGreaterThan(40);
		for (const ranges of order(n)) plan.render(ranges);
		const whole = renderMarkdownWhole(text);
		const cuts = [0, 5, n >> 1, n - 1, n];
		expect(
			cuts
				.slice(1)
				.map((to, k) => plan.html(cuts[k], to))
				.join('')
		).toBe(whole);
		expect(plan.html(0, n)).toBe(whole);
	});
});

describe('rendering ahead', () => {
	const warmed = async (text: string): Promise<void> => {
		warmMarkdown(text);
		// In the test window there are no idle turns: the warm-up runs in timer turns.
		for (let turn = 0; turn < 200; turn++) await new Promise((resolve) => setTimeout(resolve, 0));
	};

	it.each([
		['the base note, many times over', Array.from({ length: 30 }, () => base).join('\n\n')],
		[
			'fences holding blank lines across the pieces',
			Array.from(
				{ length: 300 },
				(_, i) => `Para ${i}\n\n\`\`\`\ncode ${i}\n\n${'x '.repeat(i % 50)}\n\`\`\`\n`
			).join('\n')
		],
		[
			'loose lists and indented code across the pieces',
			Array.from({ length: 300 }, (_, i) => `- item ${i}\n\n  more ${i}\n\n      code ${i}\n`).join(
				'\n'
			)
		],
		[
			'definitions, attribute paragraphs and Windows line ends',
			Array.from({ length: 300 }, (_, i) => `Term ${i}\n:def ${i}\n\n{#a${i}}\n\n# H ${i}`)
				.join('\n\n')
				.replace(/\n/g, '\r\n')
		]
	])(
		'leaves what renderMarkdown answers unchanged: %s',
		async (_name, text) => {
			await warmed(text);
			same(text);
			const edited =
				text.slice(0, text.length >> 1) + '\n\nnew *words*\n\n' + text.slice(text.length >> 1);
			await warmed(edited);
			same(edited);
		},
		60_000
	);

	it('stops when asked', async () => {
		const text = Array.from({ length: 50 }, () => base).join('\n\n');
		const stop = warmMarkdown(text);
		stop();
		await new Promise((resolve) => setTimeout(resolve, 10));
		same(text);
	});
});
