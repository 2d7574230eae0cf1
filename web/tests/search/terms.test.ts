// Folding, matching, highlighting and snippets: the rules that make a typed word find and mark
// the word in the note.
import { describe, expect, it } from 'vitest';
import { buildSnippet, findMatch, foldTerm, highlightSegments } from '$lib/search';

const marked = (segments: { text: string; match: boolean }[]) =>
	segments.map((s) => (s.match ? `[${s.text}]` : s.text)).join('');

describe('foldTerm', () => {
	it.each([
		['Café', 'cafe'],
		['CAFÉ', 'cafe'],
		['cafe\u0301', 'cafe'],
		['Ærøskøbing', 'ærøskøbing'],
		['Straße', 'straße'],
		['ÑANDÚ', 'nandu'],
		['naïve', 'naive'],
		['Ελληνικά', 'ελληνικα'],
		['MiXeD_42', 'mixed_42'],
		// The two ASCII accents are diacritics too.
		['a^b`c', 'abc']
	])('%s folds to %s', (term, folded) => {
		expect(foldTerm(term)).toBe(folded);
	});

	it('folds every ASCII character as the decomposing rule does', () => {
		const decomposed = (s: string): string =>
			s
				.normalize('NFD')
				.replace(/\p{Diacritic}/gu, '')
				.toLowerCase();
		for (let c = 0; c < 128; c++) {
			const term = `X${String.fromCharCode(c)}y`;
			expect(foldTerm(term)).toBe(decomposed(term));
		}
	});
});

describe('findMatch', () => {
	it.each([
		['a caf\u00e9 here', ['cafe'], { from: 2, to: 6 }],
		['Meeting: notes, NOTES', ['notes'], { from: 9, to: 14 }],
		// Words, not substrings: "notebook" is not "note".
		['notebook then note', ['note'], { from: 14, to: 18 }],
		['first\r\nsecond—third', ['third'], { from: 14, to: 19 }],
		['the order of the text wins', ['text', 'order'], { from: 4, to: 9 }],
		['nothing to see', ['absent'], null],
		['anything', [], null]
	])('%j with %j', (text, terms, range) => {
		expect(findMatch(text, terms)).toEqual(range);
		expect(findMatch(text, new Set(terms))).toEqual(range);
	});
});

describe('highlightSegments', () => {
	it.each([
		['Café au lait', ['cafe'], '[Café] au lait'],
		['one, two; three', ['one', 'three'], '[one], two; [three]'],
		['no match here', ['else'], 'no match here'],
		['same same', ['same'], '[same] [same]'],
		['', ['any'], '']
	])('%j with %j', (text, terms, expected) => {
		const segments = highlightSegments(text, terms);
		expect(marked(segments)).toBe(expected);
		expect(segments.map((s) => s.text).join('')).toBe(text);
		expect(segments.every((s) => s.text !== '')).toBe(true);
	});

	it('gives no segments for an empty text', () => {
		expect(highlightSegments('', ['x'])).toEqual([]);
	});
});

describe('buildSnippet', () => {
	const words = (count: number, word = 'word') =>
		Array.from({ length: count }, () => word).join(' ');

	it.each([
		{
			name: 'a title-only match shows the start of the body after its heading, cut behind',
			body: `  \n## A heading line\n${words(40)}`,
			terms: ['title'],
			expected: `${words(40).slice(0, 140).trim()}…`
		},
		{
			name: 'a short body is shown whole, spaces folded, with no marks around it',
			body: 'First line\n\n  second   line',
			terms: ['line'],
			expected: 'First [line] second [line]'
		},
		{
			name: 'a "#" without a space is no heading',
			body: '#tag and text',
			terms: ['text'],
			expected: '#tag and [text]'
		},
		{
			name: 'a heading-only body gives an empty snippet',
			body: '# Only a heading',
			terms: ['heading'],
			expected: ''
		}
	])('$name', ({ body, terms, expected }) => {
		expect(marked(buildSnippet(body, terms))).toBe(expected);
	});

	it('a match 100 characters in starts after the first whitespace of the 40 before it', () => {
		// 100 characters: "abcd " twenty times, then the match.
		const body = 'abcd '.repeat(20) + 'target and the rest';
		const segments = buildSnippet(body, ['target']);
		const text = marked(segments);
		// Start 60 lands on "a" of a word; the first space after it is at 64.
		expect(text).toBe('…' + 'abcd '.repeat(7) + '[target] and the rest');
	});

	it('moves to a whole word and marks both ends when the match sits in a long body', () => {
		const body = 'x'.repeat(30) + ' ' + 'y'.repeat(30) + ' needle ' + 'z '.repeat(100);
		const text = marked(buildSnippet(body, ['needle']));
		expect(text.startsWith('…' + 'y'.repeat(30) + ' [needle] z')).toBe(true);
		expect(text.endsWith('…')).toBe(true);
		// 140 characters from the moved start, before folding and marks.
		expect(text.replace(/[[\]…]/g, '').length).toBeLessThanOrEqual(140);
	});

	it('starts at the match when the 40 characters before it hold no whitespace', () => {
		const body = 'q'.repeat(100) + '.needle';
		expect(marked(buildSnippet(body, ['needle']))).toBe('…' + 'q'.repeat(39) + '.[needle]');
	});
});

describe('matching plain and accented text alike', () => {
	it('finds and marks what a word-by-word scan finds', () => {
		const scan = (text: string, terms: string[]) =>
			[...text.matchAll(/[^\n\r\p{Z}\p{P}]+/gu)]
				.filter((m) => terms.includes(foldTerm(m[0])))
				.map((m) => ({ from: m.index, to: m.index + m[0].length }));
		const marks = (text: string, ranges: { from: number; to: number }[]) =>
			ranges.reduceRight(
				(t, r) => `${t.slice(0, r.from)}[${t.slice(r.from, r.to)}]${t.slice(r.to)}`,
				text
			);
		const texts = [
			'Plan the plan; PLANS, planned.',
			'aaa aa a',
			'tab\tplan and plan',
			'a+b=c <tag> $x|y~z 100% plan_b plan-b (plan)',
			'note\nnotes\r\nNOTE',
			'mid word: explanation, plan',
			'café plan cafe',
			'x^y and x`y then xy',
			'Café plan, CAFE\u0301 and cafe',
			'\u212a and k and K\u212a',
			'\u0130stanbul plan k',
			'plan\u00a0cafe\u2014naïve “plan” caf\u00e9s',
			'\u{1f600}plan\u{10100}cafe \u{1f600} plan\u{10100}',
			'ΟΔΟΣ οδος x^plan plan^x',
			''
		];
		const termSets = [
			['plan'],
			['a', 'aa'],
			['tab\tplan', 'and'],
			['c', 'tag', 'x|y~z', 'b', '100'],
			['notes', 'note'],
			['explanation', 'word'],
			['cafe', 'plan'],
			['xy', 'x'],
			['plan b', 'plan-b', ''],
			['k', 'cafes'],
			['naive', 'cafe'],
			['οδος', 'xplan', 'planx'],
			['istanbul', 'i̇stanbul'],
			['zzz']
		];
		for (const text of texts) {
			for (const terms of termSets) {
				const context = `${JSON.stringify(text)} ${terms}`;
				const words = scan(text, terms);
				expect(findMatch(text, terms), context).toEqual(words[0] ?? null);
				expect(marked(highlightSegments(text, terms)), context).toBe(marks(text, words));
			}
		}
	});
});
