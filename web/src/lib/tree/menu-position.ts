// Where a row's menu opens: right-aligned with its trigger, below it unless the menu would run
// past the bottom of the window, then above it.

/** The height a menu is assumed to need below its trigger. */
export const MENU_ROOM = 220;

export interface MenuPlacement {
	/** Distance of the menu's right edge from the window's right edge. */
	x: number;
	/** From the window's top when below the trigger; from the window's bottom when `above`. */
	y: number;
	above: boolean;
}

export function menuPlacement(
	trigger: Pick<DOMRect, 'top' | 'bottom' | 'right'>,
	windowWidth: number,
	windowHeight: number
): MenuPlacement {
	const above = trigger.bottom + MENU_ROOM > windowHeight;
	return {
		x: windowWidth - trigger.right,
		y: above ? windowHeight - trigger.top : trigger.bottom,
		above
	};
}
