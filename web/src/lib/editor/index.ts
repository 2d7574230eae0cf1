// The raw Markdown editor of a note: the component, the editor it builds, and the reading
// positions and selection moves the note page asks of it.
export { default as NoteEditor } from './NoteEditor.svelte';
export { createNoteEditor, isUserEdit, setEditorReadOnly } from './note-editor';
export type { NoteEditorHandle, NoteEditorOptions } from './note-editor';
export { editorTopAnchor, scrollEditorToAnchor, selectAndCenter } from './anchors';
export type { EditorAnchor } from './anchors';
export type { PresenceCursor } from './carets';
