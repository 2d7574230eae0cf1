// Work that a keystroke causes but its frame need not wait for (storing the change, the index
// record, the activity entry): it runs once the next frame has been drawn, so that on a long
// note the key shows first. A hidden page draws no frames; the work then runs after a short
// while all the same. Whatever is still waiting when the page goes away or the app quits is
// run before the last changes are stored (see the local store).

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
	const timer = setTimeout(run, PAINT_WAIT_MS);
	// A task posted from the frame's callbacks runs after the frame is drawn.
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
}

/** Runs all the work that still waits for a frame now, including work that this work asks for. */
export function runWaitingWork(): void {
	while (waiting.size > 0) for (const run of [...waiting]) run();
}
