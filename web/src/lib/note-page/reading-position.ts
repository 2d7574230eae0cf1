// Keeping the reader's place when the note switches between the raw editor and the preview.
// The preview's blocks carry the source line they start on, so a line of the Markdown is the
// common measure of both views.
import type { EditorView } from '@codemirror/view';
import type { EditorAnchor } from '$lib/editor';
import { fillRun, previewRuns, runLine } from '$lib/markdown';

/** Positions of both views as they were left by the last switch. */
export interface ScrollMemo {
	previewScrollTop: number;
	rawScrollTop: number;
	/**
	 * Where the preview was left, by its block: a new preview lays out the runs away from the
	 * screen from estimates, so the same scroll top may show another place.
	 */
	previewAnchor?: EditorAnchor;
}

/** Within this distance the view counts as not scrolled since the switch. */
export const MEMO_TOLERANCE_PX = 8;

export const nextFrame = (): Promise<void> =>
	new Promise((resolve) => requestAnimationFrame(() => resolve()));

/**
 * Sets the scroll top, and again one frame later once the newly shown view has laid itself
 * out; answers where it ended up.
 */
export async function settle(
	element: HTMLElement,
	top: number,
	beforeFirstFrame?: () => void
): Promise<number> {
	element.scrollTop = top;
	beforeFirstFrame?.();
	await nextFrame();
	element.scrollTop = top;
	await nextFrame();
	return element.scrollTop;
}

export const settleEditor = (view: EditorView, top: number): Promise<number> =>
	settle(view.scrollDOM, top, () => view.requestMeasure());

/** Views lay out what they have not drawn from estimates: aim again, a few times at most. */
const AIMS = 4;

/**
 * Scrolls a newly shown editor to the anchor. The editor knows the heights of the lines it has
 * not drawn only roughly, and learns them once they are drawn: it is aimed again until the
 * anchor's line stays put.
 */
export async function settleEditorAt(
	view: EditorView,
	anchor: EditorAnchor,
	scrollEditorToAnchor: (view: EditorView, anchor: EditorAnchor) => void
): Promise<number> {
	scrollEditorToAnchor(view, anchor);
	let reached = await settleEditor(view, view.scrollDOM.scrollTop);
	for (let aim = 1; aim < AIMS; aim++) {
		scrollEditorToAnchor(view, anchor);
		const wanted = view.scrollDOM.scrollTop;
		if (Math.abs(wanted - reached) <= 1) break;
		reached = await settleEditor(view, wanted);
	}
	return reached;
}

// A long note's preview parses and lays out only the runs of blocks near the screen (see the
// Markdown preview): a block's position is read only where it is needed, as reading one in a
// run not laid out lays that run out, and a run not parsed yet is parsed first.

function stampedBlocks(root: Element): HTMLElement[] {
	fillRun(root);
	return Array.from(root.querySelectorAll<HTMLElement>('[data-source-line]'));
}

function lineOf(block: HTMLElement): number {
	const line = Number(block.dataset.sourceLine);
	return Number.isFinite(line) ? line : 0;
}

/** Its top in the pane's content, as the scroll top measures. */
const topOf = (pane: HTMLElement, element: Element): number =>
	element.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;

/** The last of `blocks` whose top is at most 4 px below the scroll top, or null. */
function lastAbove(pane: HTMLElement, blocks: HTMLElement[]): HTMLElement | null {
	const limit = pane.scrollTop + 4;
	let found: HTMLElement | null = null;
	for (const block of blocks) if (topOf(pane, block) <= limit) found = block;
	return found;
}

/** The block at the top of the view: only the run there (or the last one before it) is read. */
function topBlock(pane: HTMLElement): HTMLElement | null {
	const groups = previewRuns(pane);
	if (groups.length === 0) {
		const blocks = stampedBlocks(pane);
		return lastAbove(pane, blocks) ?? blocks[0] ?? null;
	}
	const limit = pane.scrollTop + 4;
	let at = 0;
	for (let k = 0; k < groups.length; k++) if (topOf(pane, groups[k]) <= limit) at = k;
	// Every block of a run sits below the run's top, so none after this run qualifies, and
	// every block before it does.
	const found = lastAbove(pane, stampedBlocks(groups[at]));
	if (found) return found;
	for (let k = at - 1; k >= 0; k--) {
		const blocks = stampedBlocks(groups[k]);
		if (blocks.length > 0) return blocks[blocks.length - 1];
	}
	return pane.querySelector<HTMLElement>('[data-source-line]');
}

export function previewTopAnchor(pane: HTMLElement): EditorAnchor {
	const block = topBlock(pane);
	if (!block) return { line: 0, offset: 0 };
	return { line: lineOf(block), offset: pane.scrollTop - topOf(pane, block) };
}

/** Scrolls the preview so the anchor's line is at the top; answers the scroll top reached. */
export async function scrollPreviewToAnchor(
	pane: HTMLElement,
	anchor: EditorAnchor
): Promise<number> {
	// The run holding the line, by the line each run starts on.
	const runs = previewRuns(pane);
	let root: Element = pane;
	if (runs.length > 0) {
		root = runs[0];
		for (const run of runs) if ((runLine(run) ?? Infinity) <= anchor.line) root = run;
	}
	const blocks = stampedBlocks(root);
	if (blocks.length === 0) return pane.scrollTop;
	let found = blocks[0];
	for (const block of blocks) if (lineOf(block) <= anchor.line) found = block;
	const target = (): number =>
		Math.min(
			Math.max(0, topOf(pane, found) + anchor.offset),
			pane.scrollHeight - pane.clientHeight
		);
	// Runs laid out for the first time move what follows them.
	let reached = await settle(pane, target());
	for (let aim = 1; aim < AIMS && Math.abs(target() - reached) > 1; aim++)
		reached = await settle(pane, target());
	return reached;
}

export const memoHit = (
	memo: ScrollMemo | null,
	key: 'previewScrollTop' | 'rawScrollTop',
	top: number
): boolean => memo !== null && Math.abs(top - memo[key]) <= MEMO_TOLERANCE_PX;
