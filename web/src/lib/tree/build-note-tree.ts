// The tree of notes and folders as the tree screens show it, computed from the index's three
// lists. Nothing in the index keeps the data tree-shaped (another device may delete a parent or
// make two folders each other's parent), so every oddity is settled here, where it is shown.
import type { ListedFolder, ListedNote, Placement } from '$lib/notes';

export interface FolderNode {
	folder: ListedFolder;
	folders: FolderNode[];
	notes: ListedNote[];
	items: TreeItem[];
	/** The latest change inside the folder, its own included (an ISO text). */
	activeAt: string;
}

export type TreeItem = { kind: 'folder'; node: FolderNode } | { kind: 'note'; note: ListedNote };

export interface NoteTreeData {
	folders: FolderNode[];
	/** Own notes in no existing folder. */
	notes: ListedNote[];
	/** The root level: `folders` and `notes` mixed. */
	items: TreeItem[];
	/** Notes shared with the user that sit in no existing folder. */
	shared: ListedNote[];
}

export interface MoveEntry {
	folder: ListedFolder;
	depth: number;
}

// Base sensitivity: "notes", "Notes" and "Nótes" are one name; the stable sort keeps them in input order.
const names = new Intl.Collator(undefined, { sensitivity: 'base' });

const byName = (a: FolderNode, b: FolderNode): number =>
	names.compare(a.folder.name, b.folder.name);

const descending = (a: string, b: string): number => (a < b ? 1 : a > b ? -1 : 0);

export function compareNotes(a: ListedNote, b: ListedNote): number {
	if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
	return descending(a.updatedAt, b.updatedAt);
}

const itemPinned = (item: TreeItem): boolean =>
	item.kind === 'folder' ? item.node.folder.pinned : item.note.pinned;
const itemActiveAt = (item: TreeItem): string =>
	item.kind === 'folder' ? item.node.activeAt : item.note.updatedAt;

// One item per note record for as long as the record lives, so an unchanged note's row sees
// the same item in every rebuilt tree.
const noteItems = new WeakMap<ListedNote, TreeItem>();

function noteItem(note: ListedNote): TreeItem {
	let item = noteItems.get(note);
	if (!item) {
		item = { kind: 'note', note };
		noteItems.set(note, item);
	}
	return item;
}

function mixItems(folders: FolderNode[], notes: ListedNote[]): TreeItem[] {
	const items: TreeItem[] = [
		...folders.map((node): TreeItem => ({ kind: 'folder', node })),
		...notes.map(noteItem)
	];
	return items.sort((a, b) => {
		const pa = itemPinned(a);
		if (pa !== itemPinned(b)) return pa ? -1 : 1;
		return descending(itemActiveAt(a), itemActiveAt(b));
	});
}

/** The parent a folder is shown under: none when its chain of parents loops or breaks off. */
function effectiveParent(folder: ListedFolder, byId: Map<string, ListedFolder>): string | null {
	const seen = new Set([folder.id]);
	let current = folder.parentId;
	while (current !== null) {
		const parent = byId.get(current);
		if (!parent || seen.has(current)) return null;
		seen.add(current);
		current = parent.parentId;
	}
	return folder.parentId;
}

function finish(node: FolderNode): void {
	for (const child of node.folders) finish(child);
	node.folders.sort(byName);
	node.notes.sort(compareNotes);
	for (const child of node.folders) {
		if (child.activeAt > node.activeAt) node.activeAt = child.activeAt;
	}
	for (const note of node.notes) {
		if (note.updatedAt > node.activeAt) node.activeAt = note.updatedAt;
	}
	node.items = mixItems(node.folders, node.notes);
}

export function buildNoteTree(
	notes: readonly ListedNote[],
	folders: readonly ListedFolder[],
	placements: readonly Placement[]
): NoteTreeData {
	const folderById = new Map(folders.map((f) => [f.id, f]));
	const nodes = new Map<string, FolderNode>();
	for (const folder of folders) {
		nodes.set(folder.id, { folder, folders: [], notes: [], items: [], activeAt: folder.updatedAt });
	}

	const roots: FolderNode[] = [];
	for (const node of nodes.values()) {
		const parent = effectiveParent(node.folder, folderById);
		if (parent === null) roots.push(node);
		else nodes.get(parent)!.folders.push(node);
	}

	const noteById = new Map<string, ListedNote>();
	for (const note of notes) noteById.set(note.id, note);
	const placed = new Set<string>();
	for (const { noteId, folderId } of placements) {
		const note = noteById.get(noteId);
		const node = nodes.get(folderId);
		if (!note || !node) continue;
		// Placement keys are unique per note and folder, so a repeat is rare enough to look for
		// only among the notes placed before.
		if (placed.has(noteId) && node.notes.includes(note)) continue;
		placed.add(noteId);
		node.notes.push(note);
	}

	const topLevel: ListedNote[] = [];
	const shared: ListedNote[] = [];
	for (const note of notes) {
		if (placed.has(note.id)) continue;
		(note.role ? shared : topLevel).push(note);
	}

	for (const root of roots) finish(root);
	roots.sort(byName);
	topLevel.sort(compareNotes);
	shared.sort(compareNotes);
	return { folders: roots, notes: topLevel, items: mixItems(roots, topLevel), shared };
}

/**
 * How many items of each level (by folder id, null for the top) fit in the first `budget` rows
 * shown, counting depth first through the open folders. Levels missing from the map are not
 * reached at all.
 */
export function rowLimits(
	items: readonly TreeItem[],
	expanded: ReadonlySet<string>,
	budget: number
): Map<string | null, number> {
	const limits = new Map<string | null, number>();
	let left = budget;
	const visit = (level: readonly TreeItem[], key: string | null): void => {
		let shown = 0;
		for (const item of level) {
			if (left <= 0) break;
			left--;
			shown++;
			if (item.kind === 'folder' && expanded.has(item.node.folder.id)) {
				visit(item.node.items, item.node.folder.id);
			}
		}
		limits.set(key, shown);
	};
	visit(items, null);
	return limits;
}

/** Every folder of the tree, depth first in name order, as the move dialog lists them. */
export function moveEntries(tree: NoteTreeData): MoveEntry[] {
	const entries: MoveEntry[] = [];
	const visit = (nodes: FolderNode[], depth: number): void => {
		for (const node of nodes) {
			entries.push({ folder: node.folder, depth });
			visit(node.folders, depth + 1);
		}
	};
	visit(tree.folders, 0);
	return entries;
}

/** The folder and everything under it by `parentId`: the places it cannot be moved into. */
export function folderAndDescendants(
	folderId: string,
	folders: readonly ListedFolder[]
): Set<string> {
	const children = new Map<string, string[]>();
	for (const f of folders) {
		if (f.parentId === null) continue;
		const list = children.get(f.parentId);
		if (list) list.push(f.id);
		else children.set(f.parentId, [f.id]);
	}
	const found = new Set([folderId]);
	const queue = [folderId];
	while (queue.length > 0) {
		for (const child of children.get(queue.pop()!) ?? []) {
			if (!found.has(child)) {
				found.add(child);
				queue.push(child);
			}
		}
	}
	return found;
}
