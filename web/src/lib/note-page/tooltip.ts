// The note page's button tips, drawn in the page instead of by the system: the system's tip is a
// window of its own, cut off at the screen's edge and left standing over a dialog the button
// opened. This one stays inside the window, under any modal dialog (which lives in the top
// layer), and goes as soon as the button is pressed.

/** Hover time before the tip shows, as the system's tips wait. */
export const TIP_DELAY_MS = 500;
/** Space kept between the tip and the window's edges, and below the button. */
const MARGIN = 8;

export interface TipPlace {
	left: number;
	top: number;
}

/**
 * Where a tip of the given size goes for a button's box: centred under it, moved sideways as far
 * as needed to stay inside the window, and above the button when there is no room below.
 */
export function placeTip(
	anchor: { left: number; right: number; top: number; bottom: number },
	tip: { width: number; height: number },
	view: { width: number; height: number }
): TipPlace {
	const centred = (anchor.left + anchor.right) / 2 - tip.width / 2;
	const left = Math.max(MARGIN, Math.min(centred, view.width - MARGIN - tip.width));
	const below = anchor.bottom + MARGIN;
	const top =
		below + tip.height + MARGIN <= view.height
			? below
			: Math.max(MARGIN, anchor.top - MARGIN - tip.height);
	return { left, top };
}

export function tooltip(
	element: HTMLElement,
	text: string
): { update(text: string): void; destroy(): void } {
	let current = text;
	let timer: ReturnType<typeof setTimeout> | undefined;
	let tip: HTMLElement | null = null;

	function show(): void {
		timer = undefined;
		if (!element.isConnected || current === '') return;
		tip = document.createElement('div');
		tip.className = 'note-tip';
		tip.setAttribute('role', 'tooltip');
		tip.textContent = current;
		document.body.append(tip);
		const place = placeTip(
			element.getBoundingClientRect(),
			{ width: tip.offsetWidth, height: tip.offsetHeight },
			{ width: document.documentElement.clientWidth, height: window.innerHeight }
		);
		tip.style.left = `${place.left}px`;
		tip.style.top = `${place.top}px`;
	}

	function schedule(): void {
		if (timer === undefined && tip === null) timer = setTimeout(show, TIP_DELAY_MS);
	}

	function hide(): void {
		clearTimeout(timer);
		timer = undefined;
		tip?.remove();
		tip = null;
	}

	const onFocus = (): void => {
		if (element.matches(':focus-visible')) schedule();
	};
	const listeners: Array<[string, () => void]> = [
		['pointerenter', schedule],
		['pointerleave', hide],
		['pointerdown', hide],
		['focus', onFocus],
		['blur', hide],
		['keydown', hide]
	];
	element.setAttribute('aria-description', current);
	for (const [type, listener] of listeners) element.addEventListener(type, listener);

	return {
		update(next: string) {
			current = next;
			element.setAttribute('aria-description', next);
			if (tip) tip.textContent = next;
		},
		destroy() {
			hide();
			for (const [type, listener] of listeners) element.removeEventListener(type, listener);
		}
	};
}
