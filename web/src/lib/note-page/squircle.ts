// Smooth corners of a given radius for the note page's buttons. Engines that know
// `corner-shape: squircle` draw them from the global style; elsewhere the element is clipped to
// the same outline, redrawn whenever its size changes.
import { getSvgPath } from 'figma-squircle';
import { supportsCornerShape } from '$lib/frame';

export interface SquircleOptions {
	radius: number;
	smoothing?: number;
}

export function applySquircle(
	element: HTMLElement,
	options: SquircleOptions
): { update(options: SquircleOptions): void; destroy(): void } {
	let current = options;
	element.classList.add('squircle');
	const native = supportsCornerShape();

	function clip(): void {
		if (native) {
			element.style.clipPath = '';
			return;
		}
		const { width, height } = element.getBoundingClientRect();
		if (width === 0 || height === 0) return;
		const path = getSvgPath({
			width,
			height,
			cornerRadius: current.radius,
			cornerSmoothing: current.smoothing ?? 0.8,
			preserveSmoothing: true
		});
		element.style.clipPath = `path('${path}')`;
	}

	const observer = native ? null : new ResizeObserver(clip);
	observer?.observe(element);
	clip();
	return {
		update(next) {
			current = next;
			clip();
		},
		destroy() {
			observer?.disconnect();
			element.classList.remove('squircle');
			element.style.clipPath = '';
		}
	};
}
