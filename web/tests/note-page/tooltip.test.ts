// Where the note page's button tips go: always wholly inside the window, under the button when
// there is room.
import { describe, expect, it } from 'vitest';

import { placeTip } from '$lib/note-page/tooltip';

const view = { width: 600, height: 420 };
const tip = { width: 120, height: 24 };
const button = (left: number, right: number, top = 56, bottom = 84) => ({
	left,
	right,
	top,
	bottom
});

describe('placeTip', () => {
	it.each([
		['a button in the middle: centred under it', button(240, 300), { left: 210, top: 92 }],
		['a button at the right edge: moved in', button(530, 592), { left: 472, top: 92 }],
		['a button at the left edge: moved in', button(4, 40), { left: 8, top: 92 }],
		['no room below: above the button', button(240, 300, 380, 408), { left: 210, top: 348 }]
	])('%s', (_, anchor, expected) => {
		const place = placeTip(anchor, tip, view);
		expect(place).toEqual(expected);
		expect(place.left).toBeGreaterThanOrEqual(0);
		expect(place.left + tip.width).toBeLessThanOrEqual(view.width);
	});

	it('a tip wider than the window starts at its left margin', () => {
		expect(placeTip(button(500, 560), { width: 700, height: 24 }, view).left).toBe(8);
	});
});
