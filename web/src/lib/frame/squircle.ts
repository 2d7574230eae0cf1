// Smooth squircle corners for an element with the class `squircle`. Engines that know
// `corner-shape` draw them from the stylesheet; elsewhere the element is clipped to the same
// shape, recomputed whenever it changes size.
import { getSvgPath } from 'figma-squircle';

const SMOOTHING = 0.6;

export function supportsCornerShape(): boolean {
	return typeof CSS !== 'undefined' && CSS.supports('corner-shape', 'squircle');
}

/** Svelte action; the radius is the element's own border radius. */
export function squircle(node: HTMLElement): { destroy(): void } {
	node.classList.add('squircle');
	if (supportsCornerShape() || typeof ResizeObserver === 'undefined') return { destroy() {} };
	const clip = () => {
		const { width, height } = node.getBoundingClientRect();
		const cornerRadius = parseFloat(getComputedStyle(node).borderTopLeftRadius) || 0;
		if (width === 0 || height === 0 || cornerRadius === 0) {
			node.style.clipPath = '';
			return;
		}
		const path = getSvgPath({ width, height, cornerRadius, cornerSmoothing: SMOOTHING });
		node.style.clipPath = `path('${path}')`;
	};
	const observer = new ResizeObserver(clip);
	observer.observe(node);
	return {
		destroy() {
			observer.disconnect();
			node.style.clipPath = '';
		}
	};
}
