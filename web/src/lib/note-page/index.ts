// The page of one open note: the view with its raw editor and preview, the registry of the open
// note that the assistant reads, and the page's mode switch and smooth corners.
export { default as NoteView } from './NoteView.svelte';
export { default as EditorModeToggle } from './EditorModeToggle.svelte';
export { ActiveNote, activeNote } from './active-note.svelte';
export type { ActiveNoteEntry, EditorSelectionText } from './active-note.svelte';
export { isModeSwitchKey, noteModeFrom, noteModeKey } from './note-mode';
export type { NoteMode } from './note-mode';
export { applySquircle } from './squircle';
export type { SquircleOptions } from './squircle';
