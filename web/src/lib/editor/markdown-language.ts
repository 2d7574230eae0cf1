// The Markdown language support of the raw editor, with a parse whose cost follows the size of a
// change rather than the size of the note.
//
// The editor colours nothing, so the syntax tree serves only the commands at the cursor (list
// and quote continuation, selecting the enclosing node, pasting links). After a change the
// library reparses from the start of the document to the end of what it had parsed, reusing
// the old tree one top-level block at a time, which on a long note costs tens of milliseconds
// per keystroke, a collaborator's included. Here:
// - a change is reparsed in a window of a few top-level blocks around it, and the old tree's
//   blocks before and after the window are kept whole, once the window's last blocks come out
//   as they were (so the change did not reach past them, as an opened code fence would);
// - otherwise the text is parsed from the block before the change up to a little past the
//   visible part and the cursor;
// - what lies beyond is left unparsed until it scrolls into view, the way the library treats
//   regions its parsers skip.
import { markdown } from '@codemirror/lang-markdown';
import { Language, LanguageSupport, ParseContext } from '@codemirror/language';
import {
	Parser,
	Tree,
	TreeBuffer,
	type Input,
	type PartialParse,
	type SyntaxNode,
	type TreeFragment
} from '@lezer/common';

/** Characters parsed beyond the end of the visible part or the cursor, whichever is later. */
export const PARSE_AHEAD = 20_000;
/**
 * A viewport longer than this is not what is on screen but the last one mapped through a change
 * that put a long text in (the stored text arriving in an editor that was empty): it then counts
 * as `ASSUMED_VISIBLE` characters from its start until the editor has measured again.
 */
export const IMPLAUSIBLE_VIEWPORT = 5 * PARSE_AHEAD;
export const ASSUMED_VISIBLE = PARSE_AHEAD / 2;
/** Top-level blocks after a change that must come out unchanged for the rest to be kept. */
const SETTLED_BLOCKS = 2;
/** Windows tried, each with twice the blocks of the one before, before parsing on. */
const WINDOW_TRIES = 3;

/** How far each tree made here holds real blocks; the rest up to its length is unparsed. */
const parsedTo = new WeakMap<Tree, number>();

interface Parts {
	children: (Tree | TreeBuffer)[];
	positions: number[];
}

/**
 * The top-level blocks of `tree` (a document) between the block boundaries `from` and `to`,
 * taking the balancing groups whole where they fit, each at its position plus `shift`.
 */
function blocksBetween(tree: Tree, from: number, to: number, shift: number, into: Parts): boolean {
	const collect = (node: Tree, offset: number): boolean => {
		for (let i = 0; i < node.children.length; i++) {
			const child = node.children[i];
			const start = offset + node.positions[i];
			const stop = start + child.length;
			if (stop <= from || start >= to) continue;
			if (start >= from && stop <= to) {
				into.children.push(child);
				into.positions.push(start + shift);
			} else if (!(child instanceof Tree && child.type.isAnonymous && collect(child, start))) {
				return false;
			}
		}
		return true;
	};
	return collect(tree, 0);
}

function documentOf(like: Tree, parts: Parts, length: number): Tree {
	return new Tree(like.type, parts.children, parts.positions, length, like.propValues).balance();
}

/** The regions the context already waits to see; not part of its typed surface. */
function alreadySkipped(context: ParseContext, from: number, to: number): boolean {
	const skipped = (context as unknown as { skipped?: unknown }).skipped;
	return (
		Array.isArray(skipped) &&
		skipped.some((skip: { from: number; to: number }) => skip.from <= from && skip.to >= to)
	);
}

/**
 * The start of the line of a top-level block at `pos` (blocks start after their indentation),
 * or null when text precedes it on its line.
 */
function lineStart(input: Input, pos: number): number | null {
	const from = Math.max(0, pos - 64);
	const text = input.read(from, pos);
	for (let i = text.length - 1; i >= 0; i--) {
		const c = text.charCodeAt(i);
		if (c === 10) return from + i + 1;
		if (c !== 32 && c !== 9) return null;
	}
	return from === 0 ? 0 : null;
}

const sameBlock = (a: SyntaxNode, b: SyntaxNode, shift: number): boolean =>
	a.type === b.type && a.from === b.from + shift && a.to === b.to + shift;

/** The sibling `count` blocks after `node`, or null when there are fewer. */
function blockAfter(node: SyntaxNode | null, count: number): SyntaxNode | null {
	for (let i = 0; i < count && node; i++) node = node.nextSibling;
	return node;
}

class NearViewParse implements PartialParse {
	/** Set only when the caller asked for a stop; the trees made here otherwise span the text. */
	stoppedAt: number | null = null;
	private started = false;
	private from = 0;
	private prefix: Parts = { children: [], positions: [] };
	private rest: PartialParse | null = null;
	private restStop = 0;

	constructor(
		private readonly parser: Parser,
		private readonly input: Input,
		private readonly fragments: readonly TreeFragment[],
		private readonly visibleEnd: number,
		private readonly context: ParseContext
	) {}

	get parsedPos(): number {
		return this.rest ? this.rest.parsedPos : this.from;
	}

	stopAt(pos: number): void {
		if (!this.rest) {
			this.stoppedAt = pos;
		} else if (pos < this.restStop) {
			this.restStop = pos;
			this.stoppedAt = pos;
			this.rest.stopAt(pos);
		}
	}

	advance(): Tree | null {
		if (!this.started) {
			this.started = true;
			const spliced = this.splice();
			if (spliced) return spliced;
			this.restStop = this.stoppedAt ?? this.visibleEnd + PARSE_AHEAD;
			this.rest = this.parser.startParse(this.input, this.fragments, [
				{ from: this.from, to: this.input.length }
			]);
			if (this.restStop < this.input.length) this.rest.stopAt(this.restStop);
		}
		const tree = (this.rest as PartialParse).advance();
		if (!tree) return null;
		const parts: Parts = {
			children: [...this.prefix.children, ...tree.children],
			positions: [...this.prefix.positions, ...tree.positions.map((p) => p + this.from)]
		};
		const reached = Math.min(this.from + tree.length, this.input.length);
		return this.finish(tree, parts, reached);
	}

	/** The document of `parts`, holding real blocks up to `parsed`. */
	private finish(like: Tree, parts: Parts, parsed: number): Tree {
		const end = this.input.length;
		// Text on screen that is not parsed yet makes this a partial parse, which the editor
		// carries on with; text beyond it waits until it is scrolled to.
		if (this.stoppedAt === null && parsed < Math.min(this.visibleEnd, end)) this.stoppedAt = parsed;
		const tree = documentOf(like, parts, this.stoppedAt === null ? end : parsed);
		parsedTo.set(tree, parsed);
		if (this.stoppedAt === null && parsed < end && !alreadySkipped(this.context, parsed, end))
			this.context.skipUntilInView(parsed, end);
		return tree;
	}

	/**
	 * The old tree with the changed blocks parsed anew, when one change separates the two
	 * fragments of an old tree made here; null otherwise, having set where the parse starts.
	 */
	private splice(): Tree | null {
		const [before, after] = this.fragments;
		const old = before?.tree;
		const oldParsed = old && parsedTo.get(old);
		if (!before || oldParsed === undefined || before.from !== 0 || before.offset !== 0) return null;
		const top = old.topNode;
		// The block before the one the change starts in may take the changed lines in.
		const changed = top.childBefore(Math.min(before.to, oldParsed));
		const previous = changed?.prevSibling;
		const start = previous ? lineStart(this.input, previous.from) : 0;
		if (start === null) return null;
		const prefix: Parts = { children: [], positions: [] };
		if (!blocksBetween(old, 0, start, 0, prefix)) return null;
		this.prefix = prefix;
		this.from = start;
		if (
			!after ||
			this.fragments.length !== 2 ||
			after.tree !== old ||
			after.from + after.offset >= oldParsed
		)
			return null;
		const shift = -after.offset;
		const first = top.childAfter(after.from + after.offset);
		for (let blocks = SETTLED_BLOCKS, i = 0; i < WINDOW_TRIES; i++, blocks *= 2) {
			const settled = blockAfter(first, blocks - SETTLED_BLOCKS + 1);
			const next = blockAfter(settled, SETTLED_BLOCKS);
			if (!settled || !next) return null;
			const to = lineStart(this.input, next.from + shift);
			if (to === null) return null;
			const window = this.parser.parse(this.input, [], [{ from: start, to }]);
			let made = window.topNode.lastChild;
			let kept: SyntaxNode | null = next.prevSibling;
			let same = true;
			for (let n = 0; n < SETTLED_BLOCKS && same; n++) {
				same = made !== null && kept !== null && sameBlock(made, kept, shift - start);
				made = made?.prevSibling ?? null;
				kept = kept?.prevSibling ?? null;
			}
			if (!same) continue;
			const parts: Parts = {
				children: [...prefix.children, ...window.children],
				positions: [...prefix.positions, ...window.positions.map((p) => p + start)]
			};
			if (!blocksBetween(old, next.from, oldParsed, shift, parts)) return null;
			// Whatever the caller asked, this tree spans the text.
			this.stoppedAt = null;
			return this.finish(window, parts, Math.min(oldParsed + shift, this.input.length));
		}
		return null;
	}
}

class NearViewParser extends Parser {
	constructor(private readonly inner: Parser) {
		super();
	}

	createParse(
		input: Input,
		fragments: readonly TreeFragment[],
		ranges: readonly { from: number; to: number }[]
	): PartialParse {
		const context = ParseContext.get();
		if (!context || ranges.length !== 1 || ranges[0].from !== 0 || ranges[0].to !== input.length)
			return this.inner.startParse(input, fragments, ranges);
		const { from, to } = context.viewport;
		const shown = to - from > IMPLAUSIBLE_VIEWPORT ? from + ASSUMED_VISIBLE : to;
		const visibleEnd = Math.max(shown, context.state.selection.main.head);
		return new NearViewParse(this.inner, input, fragments, visibleEnd, context);
	}

	// Whether other languages nest inside (the library asks; it is missing from the typings).
	hasWrappers(): boolean {
		return (this.inner as unknown as { hasWrappers(): boolean }).hasWrappers();
	}
}

/** The library's Markdown support with its defaults; only how it parses differs. */
export function noteMarkdown(): LanguageSupport {
	const support = markdown();
	const { language } = support;
	const nearView = new Language(
		language.data,
		new NearViewParser(language.parser),
		[],
		language.name
	);
	return new LanguageSupport(nearView, support.support);
}
