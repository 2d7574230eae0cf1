// Work that a keystroke causes but its frame need not wait for (storing the change, sending it,
// the index record, the activity entry): it runs once the next frame has been drawn, so that on
// a long note the key shows first. A hidden page draws no frames; the work then runs in the next
// task. Whatever still waits when the page goes away or the app quits is run before the last
// changes are stored (see the local store).

/** Longest wait for a frame before the work runs anyway. */
export const PAINT_WAIT_MS = 100;

const waiting = new Set<() => void>();

/** Runs `work` once, right after the next frame is drawn (or after `PAINT_WAIT_MS`). */
export function afterNextPaint(work: () => void): void {
	const run = (): void => {
		if (!waiting.delete(run)) return;
		clearTimeout(timer);
		work();
	};
	waiting.add(run);
	// Without frames to wait for (a hidden page, or no page at all) the next task will do.
	const frames =
		typeof requestAnimationFrame === 'function' &&
		typeof document !== 'undefined' &&
		document.visibilityState !== 'hidden';
	const timer = setTimeout(run, frames ? PAINT_WAIT_MS : 0);
	// A task posted from the frame's callbacks runs after the frame is drawn.
	if (frames) requestAnimationFrame(() => setTimeout(run, 0));
}

/** Runs all the work that still waits for a frame now, including work that this work asks for. */
export function runWaitingWork(): void {
	while (waiting.size > 0) for (const run of [...waiting]) run();
}
