// Keeping the reader's place when the note switches between the raw editor and the preview.
// The preview's blocks carry the source line they start on, so a line of the Markdown is the
// common measure of both views.
import type { EditorView } from '@codemirror/view';
import type { EditorAnchor } from '$lib/editor';

/** Positions of both views as they were left by the last switch. */
export interface ScrollMemo {
	previewScrollTop: number;
	rawScrollTop: number;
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

interface Block {
	line: number;
	top: number;
}

function previewBlocks(pane: HTMLElement): Block[] {
	return Array.from(pane.querySelectorAll<HTMLElement>('[data-source-line]'), (element) => {
		const line = Number(element.dataset.sourceLine);
		return {
			line: Number.isFinite(line) ? line : 0,
			top: element.offsetTop - pane.offsetTop
		};
	});
}

export function previewTopAnchor(pane: HTMLElement): EditorAnchor {
	const blocks = previewBlocks(pane);
	if (blocks.length === 0) return { line: 0, offset: 0 };
	const scrollTop = pane.scrollTop;
	let found = blocks[0];
	for (const block of blocks) if (block.top <= scrollTop + 4) found = block;
	return { line: found.line, offset: scrollTop - found.top };
}

/** Scrolls the preview so the anchor's line is at the top; answers the scroll top reached. */
export async function scrollPreviewToAnchor(
	pane: HTMLElement,
	anchor: EditorAnchor
): Promise<number> {
	const blocks = previewBlocks(pane);
	if (blocks.length === 0) return pane.scrollTop;
	let found = blocks[0];
	for (const block of blocks) if (block.line <= anchor.line) found = block;
	return settle(pane, Math.max(0, found.top + anchor.offset));
}

export const memoHit = (memo: ScrollMemo | null, key: keyof ScrollMemo, top: number): boolean =>
	memo !== null && Math.abs(top - memo[key]) <= MEMO_TOLERANCE_PX;
