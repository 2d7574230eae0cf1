// A long note's preview is laid out only near the screen. Its top-level blocks are gathered into
// runs that the browser skips while they are out of view (`content-visibility: auto` on each
// run): laying out a megabyte of rendered Markdown at once takes seconds, a few runs a frame.
// One run per block would leave the browser watching thousands of elements, which costs nearly
// as much as the layout it saves.
//
// A run is laid out on its own, so margins do not collapse across its edges: a run ends only
// where the block after it has a top margin at least as large as the bottom margin of the block
// before it (the preview's stylesheet drops the bottom margin of a run's last block), and the
// spacing comes out as it would without runs. Blocks whose inner margins reach their edges
// (lists, quotes) never end a run; an aligned image floats beside the blocks after it, so the
// next few stay in its run.

export const GROUP_CLASS = 'preview-group';

/** Below this many blocks the whole note is laid out at once, as it always was. */
const MIN_BLOCKS = 200;
/** Blocks in a run before it may end. */
const RUN = 32;
/** Blocks after an aligned image that stay in its run, so text can flow beside it. */
const AFTER_FLOAT = 4;
/** Rough height of a run until the browser has laid it out once (then it keeps the real one). */
const LINE_PX = 27;
const LINE_CHARS = 80;
const BLOCK_PX = 16;

const floats = (element: Element): boolean =>
	element.tagName === 'P' && element.querySelector('img[data-align]') !== null;
const plainParagraph = (element: Element): boolean =>
	element.tagName === 'P' && !element.className && !floats(element);
// Top margins of 1.75em on these heading sizes are larger than any block's bottom margin.
const LARGE_HEADING = new Set(['H1', 'H2', 'H3']);
// Blocks whose bottom edge holds no child margin.
const CLOSED_BOTTOM = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'TABLE', 'HR']);

function mayEndBetween(before: Element, after: Element): boolean {
	if (!CLOSED_BOTTOM.has(before.tagName) || floats(before)) return false;
	if (LARGE_HEADING.has(after.tagName)) return !before.classList.contains('heading-kicker');
	return plainParagraph(before) && plainParagraph(after);
}

function estimatedHeight(element: Element): number {
	const text = element.textContent ?? '';
	const lines =
		element.tagName === 'PRE'
			? text.split('\n').length
			: Math.max(1, Math.ceil(text.length / LINE_CHARS));
	return lines * LINE_PX + BLOCK_PX;
}

/** The preview's markup as nodes, long notes gathered into runs. */
export function previewFragment(html: string): DocumentFragment {
	const template = document.createElement('template');
	template.innerHTML = html;
	const content = template.content;
	if (content.childElementCount < MIN_BLOCKS) return content;

	const nodes = Array.from(content.childNodes);
	const runs = document.createDocumentFragment();
	let run: HTMLElement | null = null;
	let height = 0;
	let count = 0;
	let sinceFloat = AFTER_FLOAT;
	let previous: Element | null = null;
	const close = (): void => {
		if (run) run.style.containIntrinsicSize = `auto ${Math.round(height)}px`;
	};
	for (const node of nodes) {
		if (node instanceof Element) {
			if (!run || (count >= RUN && sinceFloat >= AFTER_FLOAT && mayEndBetween(previous!, node))) {
				close();
				run = document.createElement('div');
				run.className = GROUP_CLASS;
				runs.append(run);
				height = 0;
				count = 0;
			}
			count++;
			height += estimatedHeight(node);
			sinceFloat = floats(node) ? 0 : sinceFloat + 1;
			previous = node;
		}
		(run ?? runs).append(node);
	}
	close();
	return runs;
}
