// The tree of notes and folders as the tree screens show it, computed from the index's three
// lists. Nothing in the index keeps the data tree-shaped (another device may delete a parent or
// make two folders each other's parent), so every oddity is settled here, where it is shown.
import type { ListedFolder, ListedNote, Placement } from '$lib/notes';

export interface FolderNode {
	folder: ListedFolder;
	folders: FolderNode[];
	/** Shared with later trees built from the same lists: not to be changed. */
	notes: readonly ListedNote[];
	items: TreeItem[];
	/** The latest change inside the folder, its own included (an ISO text). */
	activeAt: string;
}

export type TreeItem = { kind: 'folder'; node: FolderNode } | { kind: 'note'; note: ListedNote };

export interface NoteTreeData {
	folders: FolderNode[];
	/** Own notes in no existing folder. */
	notes: readonly ListedNote[];
	/** The root level: `folders` and `notes` mixed. */
	items: TreeItem[];
	/** Notes shared with the user that sit in no existing folder. */
	shared: readonly ListedNote[];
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

function mixItems(folders: FolderNode[], notes: readonly ListedNote[]): TreeItem[] {
	// Notes alone are already in item order: note order is pinned first, then newest first.
	if (folders.length === 0) return notesOnly(notes);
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

const notesOnlyItems = new WeakMap<readonly ListedNote[], TreeItem[]>();

function notesOnly(notes: readonly ListedNote[]): TreeItem[] {
	let items = notesOnlyItems.get(notes);
	if (!items) {
		items = notes.map(noteItem);
		notesOnlyItems.set(notes, items);
	}
	return items;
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

/** Where the notes go, which depends on the folders only through which of them exist. */
interface NotePlaces {
	folderKey: string;
	placements: readonly Placement[];
	/** Per folder id, its notes in note order. */
	inFolder: Map<string, ListedNote[]>;
	topLevel: ListedNote[];
	shared: ListedNote[];
}

// Most changes of the index touch folders, pins or one note; the notes' places are worked out
// again only when the notes, the placements or the set of folders changed.
const placesOf = new WeakMap<readonly ListedNote[], NotePlaces>();

function placeNotes(
	notes: readonly ListedNote[],
	folderIds: ReadonlySet<string>,
	placements: readonly Placement[]
): NotePlaces {
	const folderKey = [...folderIds].join(' ');
	const known = placesOf.get(notes);
	if (known && known.placements === placements && known.folderKey === folderKey) return known;

	const foldersOf = new Map<string, string[]>();
	for (const { noteId, folderId } of placements) {
		if (!folderIds.has(folderId)) continue;
		const list = foldersOf.get(noteId);
		// Placement keys are unique per note and folder; a repeat would only come from a bad record.
		if (!list) foldersOf.set(noteId, [folderId]);
		else if (!list.includes(folderId)) list.push(folderId);
	}
	const inFolder = new Map<string, ListedNote[]>();
	const topLevel: ListedNote[] = [];
	const shared: ListedNote[] = [];
	for (const note of notes) {
		const ids = foldersOf.get(note.id);
		if (!ids) {
			(note.role ? shared : topLevel).push(note);
			continue;
		}
		for (const id of ids) {
			const list = inFolder.get(id);
			if (list) list.push(note);
			else inFolder.set(id, [note]);
		}
	}
	// Linear when the notes came in note order already, as the index lists them.
	for (const list of inFolder.values()) list.sort(compareNotes);
	topLevel.sort(compareNotes);
	shared.sort(compareNotes);
	const places = { folderKey, placements, inFolder, topLevel, shared };
	placesOf.set(notes, places);
	return places;
}

const noNotes: ListedNote[] = [];

function finish(node: FolderNode): void {
	for (const child of node.folders) finish(child);
	node.folders.sort(byName);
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
	const folderById = new Map<string, ListedFolder>();
	for (const folder of folders) folderById.set(folder.id, folder);
	const places = placeNotes(notes, new Set(folderById.keys()), placements);

	const nodes = new Map<string, FolderNode>();
	for (const folder of folders) {
		nodes.set(folder.id, {
			folder,
			folders: [],
			notes: places.inFolder.get(folder.id) ?? noNotes,
			items: [],
			activeAt: folder.updatedAt
		});
	}
	const roots: FolderNode[] = [];
	for (const node of nodes.values()) {
		const parent = effectiveParent(node.folder, folderById);
		if (parent === null) roots.push(node);
		else nodes.get(parent)!.folders.push(node);
	}
	for (const root of roots) finish(root);
	roots.sort(byName);
	const { topLevel, shared } = places;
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
