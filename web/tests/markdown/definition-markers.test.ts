// The pre-pass parses the spaced text once and checks its guess of the fences against the text
// as written, parsed again only where the spacing changed it: what it answers must be what a
// parse of the whole text gives, and the parse it hands on must be the renderer's own.
import { describe, expect, it } from 'vitest';

import { spaceMarkers, spaceMarkersWhole } from '$lib/markdown/definition-markers';
import { markdownRenderer as md } from '$lib/markdown/render';

const blockParse = (text: string): string => {
	const tokens: { type: string; map: [number, number] | null; content: string }[] = [];
	md.block.parse(text, md, {}, tokens as never);
	return JSON.stringify(tokens.map(({ type, map, content }) => [type, map, content]));
};

function expectWhole(text: string): boolean {
	const prepared = spaceMarkers(md, text);
	expect(prepared.text).toBe(spaceMarkersWhole(md, text));
	if (prepared.parsed) {
		const handed = prepared.parsed.tokens.map(({ type, map, content }) => [type, map, content]);
		expect(JSON.stringify(handed)).toBe(blockParse(prepared.text));
	}
	return prepared.parsed !== undefined;
}

describe('spaceMarkers', () => {
	// [what, text]
	it.each([
		['a fence inside a definition, a marker after it', 'Term\n:x\n  ~~~\n:z'],
		['a fence inside a list item', '- a\n\n  ```\n  x\n  :y\n  ```\nT\n:d'],
		['a fence inside a quote', '> ~~~\n> x\n> ~~~\nT\n:d\n\n> ```\n:e'],
		['a divider row that the spacing breaks', 'a | b\n:--|--:\n1 | 2\n\n```\nx\n```'],
		[
			'a reference whose title runs over a marker',
			'[a]: /u\n"title\n:x\nmore"junk\n\n~~~\ncode\n~~~\nT\n:y'
		],
		['a tab before the marker, in indented code', 'x\n\n    code\n\t:y\n\n```\n:z\n```'],
		['a term after a blank line and the definition after another', 'A\n\nB\n\n:c\n~~~\nd'],
		['an unclosed fence to the end', 'T\n:a\n```\nx\n:y'],
		['Windows line ends', 'T\r\n:a\r\n```\r\n:b\r\n```\r\nU\r\n:c']
	])('%s', (_what, text) => {
		expectWhole(text);
		// Again far into a longer note, where most blocks are taken from the spaced text's parse.
		expectWhole(`${'Para\n\nTerm\n:def\n\n```\ncode\n```\n\n'.repeat(30)}${text}\n\nEnd\n:last`);
	});

	it('gives what the whole parse gives for random notes of awkward lines', () => {
		// Pieces that change meaning once a marker is spaced: a fence that falls into the new
		// definition, a table whose divider the blank breaks, a reference's title across lines.
		const pieces = [
			...['Term\n:x', ':z', '~y', '  :w', '\t:v', ': spaced', ':smile:', '', '', '', ''],
			...['  ~~~', '  ```', '    ```', '```', '```js', '~~~', '~~~~', '- item\n  ```', '> ~~~'],
			...['| a | b |\n:--|--:', '[r]: /url\n"title', 'more"x', '[^f]: note\n  ```', '1. one'],
			...['> quote', '    indented', '# H', '---', 'text', 'text']
		];
		// A fixed seed, so a failure can be replayed.
		let seed = 424242;
		const random = (n: number): number => {
			seed = (seed * 1103515245 + 12345) % 2147483648;
			return seed % n;
		};
		let handedOn = 0;
		const rounds = 1500;
		for (let round = 0; round < rounds; round++) {
			const lines = Array.from({ length: 10 + random(40) }, () => pieces[random(pieces.length)]);
			const text = lines.join('\n');
			if (expectWhole(text)) handedOn++;
		}
		// Both ways are taken: the guess is right for most notes, and checked wrong for some.
		expect(handedOn).toBeGreaterThan(rounds / 10);
		expect(handedOn).toBeLessThan(rounds);
	});
});
