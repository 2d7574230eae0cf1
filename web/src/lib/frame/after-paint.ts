// Work the first screen does not show (the search index, the assistant's code) waits until the
// frame has reached the screen, so it does not hold up the first paint.

/**
 * Calls `run` once the next frame has been painted and `delayMs` more have passed; the returned
 * function cancels it.
 */
export function afterPaint(run: () => void, delayMs = 0): () => void {
	let timer: ReturnType<typeof setTimeout> | undefined;
	let frame = requestAnimationFrame(() => {
		// A frame callback runs before its frame is painted; the next one runs after.
		frame = requestAnimationFrame(() => {
			timer = setTimeout(run, delayMs);
		});
	});
	return () => {
		cancelAnimationFrame(frame);
		clearTimeout(timer);
	};
}
