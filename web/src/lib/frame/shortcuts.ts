// The frame's own keys and the click that turns links to "/notes/new" into a new note.
// On Linux the desktop build takes Ctrl where the Mac takes ⌘; a browser keeps ⌘, because
// browsers keep Ctrl+N for themselves.

export type FrameShortcut = 'search' | 'new-note';

export interface KeyLike {
	key: string;
	metaKey: boolean;
	ctrlKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
	repeat: boolean;
	defaultPrevented: boolean;
}

export interface ClickLike {
	button: number;
	metaKey: boolean;
	ctrlKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
	defaultPrevented: boolean;
}

export const NEW_NOTE_HREF = '/notes/new';

export function keyHints(linux: boolean): { search: string; newNote: string } {
	return linux ? { search: 'Ctrl+K', newNote: 'Ctrl+N' } : { search: '⌘K', newNote: '⌘N' };
}

export function frameShortcut(event: KeyLike, linux: boolean): FrameShortcut | null {
	const key = event.key.toLowerCase();
	if (
		key === 'k' &&
		!event.defaultPrevented &&
		!event.repeat &&
		!event.altKey &&
		!event.shiftKey &&
		(event.metaKey || event.ctrlKey)
	) {
		return 'search';
	}
	// Held down or already handled, it still makes a note: each press is a new one.
	const command = linux ? event.ctrlKey && !event.metaKey : event.metaKey && !event.ctrlKey;
	if (key === 'n' && command && !event.altKey && !event.shiftKey) return 'new-note';
	return null;
}

/** Whether a click on this target is a plain click on a link to "/notes/new". */
export function isNewNoteClick(event: ClickLike, target: EventTarget | null): boolean {
	if (event.defaultPrevented || event.button !== 0) return false;
	if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return false;
	const element = target instanceof Element ? target : (target as Node | null)?.parentElement;
	const link = element?.closest('a[href]');
	return link?.getAttribute('href') === NEW_NOTE_HREF;
}
