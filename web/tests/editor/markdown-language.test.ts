// The raw editor's Markdown support on a long note, whose parse stops a little past the cursor:
// the commands at the cursor must still see the blocks around it, including a code block that
// opened long before it.
import { describe, expect, it } from 'vitest';
import {
	deleteMarkupBackward,
	insertNewlineContinueMarkup,
	markdown
} from '@codemirror/lang-markdown';
import { ensureSyntaxTree } from '@codemirror/language';
import { EditorState, type StateCommand } from '@codemirror/state';
import type { Tree } from '@lezer/common';

import {
	ASSUMED_VISIBLE,
	IMPLAUSIBLE_VIEWPORT,
	PARSE_AHEAD,
	noteMarkdown
} from '../../src/lib/editor/markdown-language';

const filler = (chars: number): string =>
	'Some prose that goes on for a while without any markup in it.\n\n'.repeat(Math.ceil(chars / 64));

/**
 * Runs `command` on `source` with the cursor at "|", and gives the text from "@" on, as long
 * as `expected`; null when the command finds nothing to do there.
 */
function run(source: string, command: StateCommand, expected: string | null): string | null {
	const doc = source.replace('@', '').replace('|', '');
	const from = source.indexOf('@');
	let state = EditorState.create({
		doc,
		selection: { anchor: source.replace('@', '').indexOf('|') },
		extensions: [noteMarkdown()]
	});
	// The editor's parse worker does this in idle time.
	ensureSyntaxTree(state, state.doc.length, 60_000);
	state = state.update({}).state;
	let next = state;
	if (!command({ state, dispatch: (tr) => (next = tr.state) })) return null;
	return next.doc.sliceString(from, from + (expected?.length ?? 0));
}

describe('Markdown commands far into a long note', () => {
	const far = filler(3 * PARSE_AHEAD);

	it.each([
		[
			'continues a list item',
			`${far}@- first|\n\n${far}`,
			insertNewlineContinueMarkup,
			'- first\n- '
		],
		['continues a quote', `${far}@> quoted|\n${far}`, insertNewlineContinueMarkup, '> quoted\n> '],
		[
			'adds no list marker inside a code block that opened long before',
			`\`\`\`\n${far}@- inside code|\n${far}\`\`\`\n`,
			insertNewlineContinueMarkup,
			null
		],
		[
			'turns an empty item into its continuation',
			`${far}@- first\n- |\n${far}`,
			deleteMarkupBackward,
			'- first\n  '
		]
	])('%s', (_name, source, command, expected) => {
		expect(run(source, command, expected)).toBe(expected);
	});
});

describe('a long note arriving in an empty editor', () => {
	it('is parsed only to a little past what can be on screen, not as far as time allows', () => {
		const empty = EditorState.create({ doc: '', extensions: [noteMarkdown()] });
		// The stored text reaches the editor as one change, with the cursor at its start.
		const { state } = empty.update({
			changes: { from: 0, insert: filler(2 * IMPLAUSIBLE_VIEWPORT) }
		});
		// However long the parse may take: what it is done with is all there is.
		const blocks = (ensureSyntaxTree(state, state.doc.length, 60_000) as Tree).topNode;
		expect(blocks.lastChild!.to).toBeGreaterThan(ASSUMED_VISIBLE);
		expect(blocks.lastChild!.to).toBeLessThan(ASSUMED_VISIBLE + PARSE_AHEAD + 200);
		// Commands there still see the blocks around them.
		expect(blocks.firstChild!.name).toBe('Paragraph');
	});
});

describe('the tree after edits anywhere in a long note', () => {
	/** Every named node that ends before `to`, as name, start and end. */
	function nodes(tree: Tree, to: number): string[] {
		const out: string[] = [];
		tree.iterate({
			to,
			enter: (node) => {
				if (node.to <= to && node.name !== 'Document')
					out.push(`${node.name} ${node.from}-${node.to}`);
			}
		});
		return out;
	}

	it('matches a fresh parse of the whole text up to past the cursor', () => {
		const pieces = [
			'# Heading\n\n',
			'Some prose with *emphasis* and a [link](https://example.com).\n\n',
			'- one\n- two\n  - nested\n\n',
			'> quoted\n> more\n\n',
			'```js\nconst x = 1;\n```\n\n',
			'1. first\n2. second\n\n',
			'Setext\n---\n\n',
			'<div>\nhtml\n</div>\n\n',
			'    indented code\n\n'
		];
		let doc = '';
		for (let i = 0; doc.length < 2 * PARSE_AHEAD; i++) doc += pieces[(i * 7) % pieces.length];
		const inserts = ['a', '\n', '\n\n', '```\n', '- ', '> ', '# ', '---\n', '<!--', '-->', '    '];
		let seed = 7;
		const random = (n: number): number => {
			seed = (seed * 1103515245 + 12345) % 2147483648;
			return seed % n;
		};
		let state = EditorState.create({ doc, extensions: [noteMarkdown()] });
		const fresh = markdown().language.parser;
		for (let step = 0; step < 120; step++) {
			const length = state.doc.length;
			const head = state.selection.main.head;
			// Mostly near the cursor, as the user types; sometimes anywhere, as a collaborator.
			const at = random(4) === 0 ? random(length) : Math.min(length, head + random(200));
			const change =
				random(3) === 0
					? { from: at, to: Math.min(length, at + 1 + random(30)) }
					: { from: at, insert: inserts[random(inserts.length)] };
			state = state.update({
				changes: change,
				selection: random(10) === 0 ? { anchor: random(length) } : undefined,
				userEvent: 'input'
			}).state;
			const tree = ensureSyntaxTree(state, state.doc.length, 60_000) as Tree;
			const cutoff = Math.min(state.doc.length, state.selection.main.head + 2000);
			expect(nodes(tree, cutoff), `step ${step}`).toEqual(
				nodes(fresh.parse(state.doc.toString()), cutoff)
			);
		}
	}, 60_000);
});
