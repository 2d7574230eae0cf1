// Title-area strips of the page stand in for the title bar the Linux window does not have.
import { invoke } from './bridge';

/**
 * Call from a drag region's mousedown. A second press toggles maximize instead of starting a
 * drag: once the window manager has the pointer for a move, the page may never see a dblclick.
 * Presses on the region's children (buttons, the compact title's text) are theirs.
 */
export function startWindowDrag(event: MouseEvent): void {
	if (event.button !== 0 || event.target !== event.currentTarget) return;
	const operation =
		event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
	invoke(operation, {}).catch(() => {});
}
