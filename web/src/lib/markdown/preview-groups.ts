// A long note's preview is laid out only near the screen. Its top-level blocks are gathered into
// runs that the browser skips while they are out of view (`content-visibility: auto` on each
// run): laying out a megabyte of rendered Markdown at once takes seconds, a few runs a frame.
// One run per block would leave the browser watching thousands of elements, which costs nearly
// as much as the layout it saves. Parsing the markup takes long too: a run gets its markup only
// when it comes near the screen or the note page asks for it, and the rest in short turns
// after, so a switch to the preview parses a few runs, not the whole note. Rendering the note
// takes longer still: a long note's runs are planned from its block parse, whole chunks each
// (see block-cache.ts), and a run's chunks are rendered when its markup is first needed.
//
// A run is laid out on its own, so margins do not collapse across its edges: a run ends only
// where the block after it has a top margin at least as large as the bottom margin of the block
// before it (the preview's stylesheet drops the bottom margin of a run's last block), and the
// spacing comes out as it would without runs. An aligned image floats beside the blocks after
// it, so the next few stay in its run.

import type { ChunkPlan } from './block-cache';

export const GROUP_CLASS = 'preview-group';

/** Below this many blocks the whole note is laid out at once, as it always was. */
const MIN_BLOCKS = 200;
/** Blocks in a run before it may end. */
const RUN = 32;
/** Blocks after an aligned image that stay in its run, so text can flow beside it. */
const AFTER_FLOAT = 4;
/** Rough height of a block until the browser has laid it out once (then it keeps the real one). */
const LINE_PX = 27;
const CODE_LINE_PX = 21;
const BLOCK_PX = 16;
// Characters of markup per line of text, tags included, and of Markdown.
const LINE_MARKUP = 120;
const LINE_SOURCE = 90;
/** Time given to parsing runs in one turn of the page. */
const TURN_MS = 8;

// The preview's margins in sixteenths of the text size (the article's font size; the margins
// of headings and code follow their own font sizes, which follow that one). A run may end after
// a block of `BOTTOM` and before one of `TOP` when the top is at least the bottom. Blocks whose
// inner margins can reach their bottom edge (lists, quotes, definition lists) are not in
// `BOTTOM`; in `TOP` such inner margins only make the top larger.
const BOTTOM: Record<string, number> = {
	P: 16,
	H1: 16,
	H2: 12,
	H3: 9.4,
	H4: 8,
	H5: 6.6,
	H6: 5.4,
	PRE: 14.4,
	TABLE: 0,
	HR: 32
};
const TOP: Record<string, number> = {
	H1: 42,
	H2: 42,
	H3: 32.7,
	H4: 28,
	H5: 23.2,
	H6: 18.7,
	P: 16,
	UL: 16,
	OL: 16,
	BLOCKQUOTE: 16,
	DL: 16,
	PRE: 14.4
};
const KICKER_TOP = 24;

/** What of a top-level block decides whether a run may end beside it. */
interface Shape {
	tag: string;
	kicker: boolean;
	floats: boolean;
}

/** A top-level block of the markup, with the text after it. */
interface Block extends Shape {
	html: string;
	line: number | null;
}

/** A top-level block of the block parse, in the chunk it belongs to. */
interface PlannedBlock extends Shape {
	chunk: number;
	line: number;
	height: number;
}

const VOID = new Set([
	'area',
	'base',
	'br',
	'col',
	'embed',
	'hr',
	'img',
	'input',
	'link',
	'meta',
	'source',
	'track',
	'wbr'
]);
const NAME = /[a-zA-Z][a-zA-Z0-9-]*/y;
const KICKER = /\sclass="(?:[^"]*\s)?heading-kicker[\s"]/;
const ALIGNED_IMAGE = /<img\s[^>]*data-align=/;
const STAMP = /\sdata-source-line="(\d+)"/;

/** End of the tag opening at `at` (its `>`), quoted attribute values skipped; -1 if none. */
function tagEnd(html: string, at: number): number {
	for (let i = at; i < html.length; i++) {
		const c = html.charCodeAt(i);
		if (c === 62 /* > */) return i;
		if (c === 34 /* " */ || c === 39 /* ' */) {
			const close = html.indexOf(html[i], i + 1);
			if (close === -1) return -1;
			i = close;
		}
	}
	return -1;
}

/**
 * The top-level blocks of sanitised markup as the sanitiser writes it out (tags balanced, text
 * escaped); null for anything else (a comment, a stray end tag), which is then parsed whole.
 */
function topLevelBlocks(html: string): Block[] | null {
	const blocks: Block[] = [];
	let depth = 0;
	let start = 0;
	let at = html.indexOf('<');
	if (at > 0 && html.slice(0, at).trim()) return null;
	while (at !== -1) {
		let end: number;
		if (html.startsWith('</', at)) {
			end = html.indexOf('>', at);
			if (end === -1 || --depth < 0) return null;
		} else {
			NAME.lastIndex = at + 1;
			const name = NAME.exec(html)?.[0].toLowerCase();
			end = name ? tagEnd(html, at + 1 + name.length) : -1;
			if (!name || end === -1) return null;
			if (depth === 0) start = at;
			if (!VOID.has(name)) depth++;
		}
		at = html.indexOf('<', end + 1);
		if (depth > 0) continue;
		// A block ends here; the text after it (line breaks) goes with it.
		const next = at === -1 ? html.length : at;
		const piece = html.slice(start, next);
		const open = piece.slice(0, tagEnd(piece, 1) + 1);
		NAME.lastIndex = 1;
		const tag = NAME.exec(piece)![0].toUpperCase();
		// Fenced code carries its line on the code element just inside.
		const stamp = STAMP.exec(
			tag === 'PRE' ? piece.slice(0, tagEnd(piece, open.length + 1) + 1) : open
		);
		blocks.push({
			html: piece,
			tag,
			kicker: KICKER.test(open),
			floats: tag === 'P' && ALIGNED_IMAGE.test(piece),
			line: stamp ? Number(stamp[1]) : null
		});
	}
	return depth === 0 ? blocks : null;
}

function mayEndBetween(before: Shape, after: Shape): boolean {
	// A kicker keeps its heading (which then has no top margin), and a float the text beside it.
	if (before.kicker || before.floats) return false;
	const bottom = BOTTOM[before.tag];
	const top = after.kicker ? KICKER_TOP : TOP[after.tag];
	return bottom !== undefined && top !== undefined && top >= bottom;
}

function estimatedHeight(block: Block): number {
	if (block.tag === 'PRE') return block.html.split('\n').length * CODE_LINE_PX + BLOCK_PX * 2;
	return Math.ceil(block.html.length / LINE_MARKUP) * LINE_PX + BLOCK_PX;
}

// The element each top-level token renders as; a heading's is its own tag.
const RENDERED_TAG: Record<string, string> = {
	paragraph_open: 'P',
	bullet_list_open: 'UL',
	ordered_list_open: 'OL',
	blockquote_open: 'BLOCKQUOTE',
	dl_open: 'DL',
	table_open: 'TABLE',
	hr: 'HR',
	fence: 'PRE',
	code_block: 'PRE'
};
const ATTRIBUTES = /^\s*\{/;

/**
 * The top-level blocks of a plan as they will render (reference definitions render nothing).
 * A paragraph of attributes may be taken into the block before it, so no run ends beside it;
 * any paragraph naming `data-align` may be an aligned image.
 */
function plannedBlocks(plan: ChunkPlan): PlannedBlock[] {
	const { tokens } = plan;
	const blocks: PlannedBlock[] = [];
	plan.chunks.forEach((chunk, k) => {
		for (let i = chunk.from; i < chunk.to; i++) {
			const token = tokens[i];
			// A footnote definition, which has no lines, is drawn in the footnote section.
			if (token.level !== 0 || token.nesting === -1 || !token.map) continue;
			if (token.type === 'reference_definition') continue;
			const [line, end] = token.map;
			const paragraph = token.type === 'paragraph_open' ? tokens[i + 1].content : null;
			let tag = token.type === 'heading_open' ? token.tag.toUpperCase() : RENDERED_TAG[token.type];
			if (paragraph !== null && ATTRIBUTES.test(paragraph)) tag = '';
			// As stampSourceLines finds a kicker.
			const heading = tokens[i + 3];
			const kicker =
				paragraph !== null &&
				end - line === 1 &&
				heading?.type === 'heading_open' &&
				heading.map?.[0] === end;
			const height =
				tag === 'PRE'
					? (end - line) * CODE_LINE_PX + BLOCK_PX * 2
					: Math.max(end - line, Math.ceil(plan.characters(line, end) / LINE_SOURCE)) * LINE_PX +
						BLOCK_PX;
			blocks.push({
				chunk: k,
				tag: tag ?? '',
				kicker,
				floats: paragraph?.includes('data-align') ?? false,
				line,
				height
			});
		}
	});
	return blocks;
}

/** Where runs start, as indices of `blocks`; a run starts only where `mayStart` allows. */
function runStarts(blocks: Shape[], mayStart: (k: number) => boolean): number[] {
	const starts = [0];
	let sinceFloat = AFTER_FLOAT;
	for (let k = 0; k < blocks.length; k++) {
		if (
			k - starts[starts.length - 1] >= RUN &&
			sinceFloat >= AFTER_FLOAT &&
			mayStart(k) &&
			mayEndBetween(blocks[k - 1], blocks[k])
		)
			starts.push(k);
		sinceFloat = blocks[k].floats ? 0 : sinceFloat + 1;
	}
	return starts;
}

/** Markup of the runs not parsed yet, rendered when asked for. */
const pending = new WeakMap<Element, () => string>();
/** First source line of each run that has a stamped block. */
const firstLines = new WeakMap<Element, number>();

function parse(html: string): DocumentFragment {
	const template = document.createElement('template');
	template.innerHTML = html;
	return template.content;
}

/** Parses a run's markup now, if it has not been. */
export function fillRun(run: Element): void {
	const markup = pending.get(run);
	if (markup === undefined) return;
	pending.delete(run);
	run.replaceChildren(parse(markup()));
	(run as HTMLElement).style.height = '';
}

/** The source line a run starts on, or null when it has no stamped block. */
export const runLine = (run: Element): number | null => firstLines.get(run) ?? null;

/** The runs of the preview's article, in order; none for a note laid out whole. */
export const previewRuns = (pane: Element): HTMLElement[] =>
	Array.from(pane.querySelectorAll<HTMLElement>(`:scope > article > .${GROUP_CLASS}`));

function runElement(height: number, markup: () => string, line: number | null): HTMLElement {
	const element = document.createElement('div');
	element.className = GROUP_CLASS;
	const px = Math.round(height);
	// Until parsed it holds nothing: its height stands in for its blocks.
	element.style.height = `${px}px`;
	element.style.containIntrinsicSize = `auto ${px}px`;
	pending.set(element, markup);
	if (line !== null) firstLines.set(element, line);
	return element;
}

// Without skipping, runs would only add work: the browser lays everything out anyway.
const skipsOutOfView = (): boolean =>
	typeof CSS !== 'undefined' && CSS.supports('content-visibility', 'auto');

/** The preview's markup as nodes; a long note gathered into runs, only the first one parsed. */
export function previewFragment(html: string): DocumentFragment {
	if (!skipsOutOfView()) return parse(html);
	const blocks = topLevelBlocks(html);
	if (!blocks || blocks.length < MIN_BLOCKS) return parse(html);

	const runs = document.createDocumentFragment();
	const starts = runStarts(blocks, () => true);
	starts.forEach((start, r) => {
		const run = blocks.slice(start, starts[r + 1]);
		const height = run.reduce((sum, block) => sum + estimatedHeight(block), 0);
		const markup = run.map((block) => block.html).join('');
		const line = run.find((block) => block.line !== null)?.line ?? null;
		runs.append(runElement(height, () => markup, line));
	});
	fillRun(runs.firstElementChild!);
	return runs;
}

/**
 * A long note's preview from its plan, in runs of whole chunks, none rendered but the first
 * run and those at `line` (where the view is about to be put), which are rendered together, the
 * chunks that hold footnotes taken along for their numbers. Null for a note laid out whole,
 * which is the whole rendering parsed at once.
 */
export function planFragment(plan: ChunkPlan, line = 0): DocumentFragment | null {
	if (!skipsOutOfView()) return null;
	const blocks = plannedBlocks(plan);
	if (blocks.length < MIN_BLOCKS) return null;

	const starts = runStarts(blocks, (k) => blocks[k].chunk !== blocks[k - 1].chunk);
	// Chunks of reference definitions alone go with the run before them.
	const ranges = starts.map((start, r): [number, number] => [
		r === 0 ? 0 : blocks[start].chunk,
		r + 1 < starts.length ? blocks[starts[r + 1]].chunk : plan.chunks.length
	]);
	const runs = ranges.map(([from, to], r) => {
		const own = blocks.slice(starts[r], starts[r + 1]);
		const height = own.reduce((sum, block) => sum + block.height, 0);
		return runElement(height, () => plan.html(from, to), own[0].line);
	});
	// The run holding the block at `line`, and the next one too when that block is in the
	// second half of its run, so that what is below it on screen is rendered as well.
	let shown = 0;
	while (shown + 1 < blocks.length && blocks[shown + 1].line <= line) shown++;
	let at = 0;
	while (at + 1 < starts.length && starts[at + 1] <= shown) at++;
	const runEnd = at + 1 < starts.length ? starts[at + 1] : blocks.length;
	const now = new Set([0, at]);
	if (at + 1 < runs.length && 2 * (shown - starts[at]) >= runEnd - starts[at]) now.add(at + 1);
	plan.render([...now].map((r) => ranges[r]));
	for (const r of now) fillRun(runs[r]);
	const fragment = document.createDocumentFragment();
	fragment.append(...runs);
	return fragment;
}

/**
 * Parses the runs of `pane` not yet parsed, those nearest the view first, a few each turn of the
 * page, and a run at once when the browser is about to show it. Answers the way to stop.
 */
export function fillInTurns(pane: HTMLElement): () => void {
	const onShown = (event: Event): void => {
		if (
			!(event as ContentVisibilityAutoStateChangeEvent).skipped &&
			event.target instanceof Element
		)
			fillRun(event.target);
	};
	const article = pane.querySelector('article');
	article?.addEventListener('contentvisibilityautostatechange', onShown, true);
	let timer: ReturnType<typeof setTimeout> | undefined;
	const turn = (): void => {
		const runs = previewRuns(pane).filter((run) => pending.has(run));
		if (runs.length === 0) return;
		const top = pane.getBoundingClientRect().top;
		const distance = (run: Element): number => Math.abs(run.getBoundingClientRect().top - top);
		runs.sort((a, b) => distance(a) - distance(b));
		const until = performance.now() + TURN_MS;
		for (const run of runs) {
			fillRun(run);
			if (performance.now() >= until) break;
		}
		timer = setTimeout(turn, 0);
	};
	timer = setTimeout(turn, 0);
	return () => {
		clearTimeout(timer);
		article?.removeEventListener('contentvisibilityautostatechange', onShown, true);
	};
}
