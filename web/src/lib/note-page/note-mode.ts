// Which of the two views a note shows, remembered per note, and the keys that switch it.
export type NoteMode = 'raw' | 'preview';

export const noteModeKey = (id: string): string => `tavelo-note-mode:${id}`;

export const noteModeFrom = (value: unknown): NoteMode => (value === 'preview' ? 'preview' : 'raw');

/** Cmd or Ctrl with E, or with Shift and V; never with Alt, a repeat, or a press already taken. */
export function isModeSwitchKey(event: KeyboardEvent): boolean {
	if (event.repeat || event.defaultPrevented || event.altKey) return false;
	if (!event.metaKey && !event.ctrlKey) return false;
	const key = event.key.toLowerCase();
	return (key === 'e' && !event.shiftKey) || (key === 'v' && event.shiftKey);
}
