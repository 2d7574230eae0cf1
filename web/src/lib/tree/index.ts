// The note tree: the user's notes and folders as one tree, where they are created, named,
// pinned, moved, deleted and left.
export { default as NoteTree } from './NoteTree.svelte';
