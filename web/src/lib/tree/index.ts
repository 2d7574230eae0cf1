// The note tree: the user's notes and folders as one tree, where they are created, named,
// pinned, moved, deleted and left.
export { default as NoteTree } from './NoteTree.svelte';
export { default as MoveDialog } from './MoveDialog.svelte';
export { default as TreeIcon } from './TreeIcon.svelte';
export type { TreeIconName } from './TreeIcon.svelte';
export { NoteTreeModel } from './note-tree-model.svelte';
export type { RemoveServices } from './note-tree-model.svelte';
export {
	buildNoteTree,
	createNoteTreeBuilder,
	folderAndDescendants,
	moveEntries,
	rowLimits
} from './build-note-tree';
export type {
	FolderNode,
	MoveEntry,
	NoteTreeBuilder,
	NoteTreeData,
	TreeItem
} from './build-note-tree';
export { MENU_ROOM, menuPlacement } from './menu-position';
export type { MenuPlacement } from './menu-position';
