// A long note's preview is laid out only near the screen. Its top-level blocks are gathered into
// runs that the browser skips while they are out of view (`content-visibility: auto` on each
// run): laying out a megabyte of rendered Markdown at once takes seconds, a few runs a frame.
// One run per block would leave the browser watching thousands of elements, which costs nearly
// as much as the layout it saves.
//
// A run is laid out on its own, so margins do not collapse across its edges: a run ends only
// where the block after it has a top margin at least as large as the bottom margin of the block
// before it (the preview's stylesheet drops the bottom margin of a run's last block), and the
// spacing comes out as it would without runs. An aligned image floats beside the blocks after
// it, so the next few stay in its run.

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

function mayEndBetween(before: Element, after: Element): boolean {
	// A kicker keeps its heading (which then has no top margin), and a float the text beside it.
	if (before.classList.contains('heading-kicker') || floats(before)) return false;
	const bottom = BOTTOM[before.tagName];
	const top = after.classList.contains('heading-kicker') ? KICKER_TOP : TOP[after.tagName];
	return bottom !== undefined && top !== undefined && top >= bottom;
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
