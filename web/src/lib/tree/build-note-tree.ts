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

/** Folders and notes of one level, mixed: pinned first, then the latest activity first. */
function mixItems(
	folders: FolderNode[],
	noteItems: TreeItem[],
	folderItem: (node: FolderNode) => TreeItem
): TreeItem[] {
	// Notes alone are already in item order: note order is pinned first, then newest first.
	if (folders.length === 0) return noteItems;
	const items: TreeItem[] = [...folders.map(folderItem), ...noteItems];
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

/** Where the notes go, which depends on the folders only through which of them exist. */
interface NotePlaces {
	notes: readonly ListedNote[];
	placements: readonly Placement[];
	folderKey: string;
	/** Per folder id, its notes in note order, and the same as items. */
	inFolder: Map<string, { notes: ListedNote[]; items: TreeItem[] }>;
	topLevel: ListedNote[];
	topItems: TreeItem[];
	shared: ListedNote[];
	/** Per note id, the item that shows it. */
	items: Map<string, TreeItem>;
	/** Per note id, its record and the existing folders it is placed in. */
	records: Map<string, ListedNote>;
	foldersOf: Map<string, string[]>;
}

function placeNotes(
	notes: readonly ListedNote[],
	folderIds: ReadonlySet<string>,
	placements: readonly Placement[],
	folderKey: string,
	previousItems: Map<string, TreeItem>
): NotePlaces {
	// A note record that did not change keeps its item, so its row has nothing to redo.
	const items = new Map<string, TreeItem>();
	const itemOf = (note: ListedNote): TreeItem => {
		let item = items.get(note.id);
		if (!item) {
			const old = previousItems.get(note.id);
			item = old?.kind === 'note' && old.note === note ? old : { kind: 'note', note };
			items.set(note.id, item);
		}
		return item;
	};

	const foldersOf = new Map<string, string[]>();
	for (const { noteId, folderId } of placements) {
		if (!folderIds.has(folderId)) continue;
		const list = foldersOf.get(noteId);
		// Placement keys are unique per note and folder; a repeat would only come from a bad record.
		if (!list) foldersOf.set(noteId, [folderId]);
		else if (!list.includes(folderId)) list.push(folderId);
	}
	const byFolder = new Map<string, ListedNote[]>();
	const topLevel: ListedNote[] = [];
	const shared: ListedNote[] = [];
	for (const note of notes) {
		const ids = foldersOf.get(note.id);
		if (!ids) {
			(note.role ? shared : topLevel).push(note);
			continue;
		}
		for (const id of ids) {
			const list = byFolder.get(id);
			if (list) list.push(note);
			else byFolder.set(id, [note]);
		}
	}
	// Linear when the notes came in note order already, as the index lists them.
	const inFolder = new Map<string, { notes: ListedNote[]; items: TreeItem[] }>();
	for (const [id, list] of byFolder) {
		list.sort(compareNotes);
		inFolder.set(id, { notes: list, items: list.map(itemOf) });
	}
	topLevel.sort(compareNotes);
	shared.sort(compareNotes);
	const topItems = topLevel.map(itemOf);
	const records = new Map<string, ListedNote>();
	for (const note of notes) records.set(note.id, note);
	return {
		notes,
		placements,
		folderKey,
		inFolder,
		topLevel,
		topItems,
		shared,
		items,
		records,
		foldersOf
	};
}

// Past this many changed records a full placing is no slower than updating each one's levels.
const MAX_PATCHED_NOTES = 32;

/**
 * The places after some note records changed and nothing else did (no note came or went, the
 * placements and the folders' ids are the same), as a title typed into an open note changes
 * its record: only the levels holding a changed note are sorted again, every other level keeps
 * its lists, so its folder node is kept too. That relies on the unchanged records keeping their
 * order in the list, as the index's list does. Null when the change is not of that kind; the
 * caller then places every note.
 */
function patchPlaces(last: NotePlaces, notes: readonly ListedNote[]): NotePlaces | null {
	if (notes.length !== last.notes.length) return null;
	const changed = new Map<string, ListedNote>();
	for (const note of notes) {
		const old = last.records.get(note.id);
		if (old === note) continue;
		if (old === undefined) return null;
		// Sharing decides between the top level and the shared list: a full placing settles it.
		if (Boolean(old.role) !== Boolean(note.role) || changed.size === MAX_PATCHED_NOTES) return null;
		changed.set(note.id, note);
	}
	// A level's unchanged notes keep their order; each changed one goes in where a full placing
	// would put it: in note order, and among equal notes in the list's order. Where notes stand in
	// the list is looked up only for such a tie, which the fresh time of an edit makes rare.
	let position: Map<ListedNote, number> | undefined;
	const byPlace = (a: ListedNote, b: ListedNote): number => {
		const order = compareNotes(a, b);
		if (order !== 0) return order;
		position ??= new Map(notes.map((note, i) => [note, i]));
		return position.get(a)! - position.get(b)!;
	};
	const resorted = (list: readonly ListedNote[]): ListedNote[] => {
		const result = list.filter((note) => !changed.has(note.id));
		for (const old of list) {
			const note = changed.get(old.id);
			if (!note) continue;
			let low = 0;
			let high = result.length;
			while (low < high) {
				const middle = (low + high) >> 1;
				if (byPlace(result[middle], note) < 0) low = middle + 1;
				else high = middle;
			}
			result.splice(low, 0, note);
		}
		return result;
	};
	const items = last.items;
	const itemOf = (note: ListedNote): TreeItem => {
		let item = items.get(note.id)!;
		if (item.kind !== 'note' || item.note !== note) {
			item = { kind: 'note', note };
			items.set(note.id, item);
		}
		return item;
	};

	// The levels holding a changed note: folder ids, null for the top level, '' for the shared list.
	const levels = new Set<string | null>();
	for (const note of changed.values()) {
		last.records.set(note.id, note);
		const ids = last.foldersOf.get(note.id);
		if (ids) for (const id of ids) levels.add(id);
		else levels.add(note.role ? '' : null);
	}
	const inFolder = new Map(last.inFolder);
	let { topLevel, topItems, shared } = last;
	for (const level of levels) {
		if (level === '') shared = resorted(shared);
		else if (level === null) {
			topLevel = resorted(topLevel);
			topItems = topLevel.map(itemOf);
		} else {
			const list = resorted(inFolder.get(level)!.notes);
			inFolder.set(level, { notes: list, items: list.map(itemOf) });
		}
	}
	return { ...last, notes, inFolder, topLevel, topItems, shared };
}

const noPlace = { notes: [] as ListedNote[], items: [] as TreeItem[] };

function finish(
	node: FolderNode,
	noteItems: TreeItem[],
	folderItem: (node: FolderNode) => TreeItem
): void {
	node.folders.sort(byName);
	for (const child of node.folders) {
		if (child.activeAt > node.activeAt) node.activeAt = child.activeAt;
	}
	for (const note of node.notes) {
		if (note.updatedAt > node.activeAt) node.activeAt = note.updatedAt;
	}
	node.items = mixItems(node.folders, noteItems, folderItem);
}

const sameList = <T>(a: readonly T[], b: readonly T[]): boolean =>
	a.length === b.length && a.every((x, i) => x === b[i]);

export type NoteTreeBuilder = (
	notes: readonly ListedNote[],
	folders: readonly ListedFolder[],
	placements: readonly Placement[]
) => NoteTreeData;

/**
 * A `buildNoteTree` that remembers its last build: most changes of the index touch folders,
 * pins or one note, so the notes' places are worked out again only when the notes, the
 * placements or the set of folders changed, unchanged notes keep their items, and a folder whose
 * whole content is unchanged keeps its node and item, so its rows have nothing to redo. The
 * same lists again give the same tree.
 */
export function createNoteTreeBuilder(): NoteTreeBuilder {
	let last: NotePlaces | undefined;
	let lastNodes = new Map<string, FolderNode>();
	// Per node: its item, and its subfolders in the order they came before sorting.
	const folderItems = new WeakMap<FolderNode, TreeItem>();
	const childrenIn = new WeakMap<FolderNode, FolderNode[]>();
	const folderItem = (node: FolderNode): TreeItem => {
		let item = folderItems.get(node);
		if (!item) {
			item = { kind: 'folder', node };
			folderItems.set(node, item);
		}
		return item;
	};
	let lastTree: {
		notes: unknown;
		folders: unknown;
		placements: unknown;
		tree: NoteTreeData;
	} | null = null;
	return (notes, folders, placements) => {
		if (
			lastTree?.notes === notes &&
			lastTree.folders === folders &&
			lastTree.placements === placements
		)
			return lastTree.tree;
		const folderById = new Map<string, ListedFolder>();
		for (const folder of folders) folderById.set(folder.id, folder);
		const folderKey = [...folderById.keys()].join(' ');
		if (
			!last ||
			last.notes !== notes ||
			last.placements !== placements ||
			last.folderKey !== folderKey
		) {
			const patched =
				last && last.placements === placements && last.folderKey === folderKey
					? patchPlaces(last, notes)
					: null;
			const ids = new Set(folderById.keys());
			last = patched ?? placeNotes(notes, ids, placements, folderKey, last?.items ?? new Map());
		}
		const places = last;

		const nodes = new Map<string, FolderNode>();
		for (const folder of folders) {
			const place = places.inFolder.get(folder.id) ?? noPlace;
			nodes.set(folder.id, {
				folder,
				folders: [],
				notes: place.notes,
				items: place.items,
				activeAt: folder.updatedAt
			});
		}
		const roots: FolderNode[] = [];
		for (const node of nodes.values()) {
			const parent = effectiveParent(node.folder, folderById);
			if (parent === null) roots.push(node);
			else nodes.get(parent)!.folders.push(node);
		}
		// Children first. A node is finished from its folder, its notes (with their items) and
		// its subfolders in their order: the last build's node made from the very same parts is
		// what finishing would give again, and keeps its object.
		const built = new Map<string, FolderNode>();
		const visit = (node: FolderNode): FolderNode => {
			for (let i = 0; i < node.folders.length; i++) node.folders[i] = visit(node.folders[i]);
			const old = lastNodes.get(node.folder.id);
			let result = node;
			if (
				old &&
				old.folder === node.folder &&
				// The same notes are the same place, items included.
				old.notes === node.notes &&
				sameList(childrenIn.get(old) ?? [], node.folders)
			)
				result = old;
			else {
				childrenIn.set(node, [...node.folders]);
				finish(node, node.items, folderItem);
			}
			built.set(node.folder.id, result);
			return result;
		};
		for (let i = 0; i < roots.length; i++) roots[i] = visit(roots[i]);
		roots.sort(byName);
		lastNodes = built;
		const tree = {
			folders: roots,
			notes: places.topLevel,
			items: mixItems(roots, places.topItems, folderItem),
			shared: places.shared
		};
		lastTree = { notes, folders, placements, tree };
		return tree;
	};
}

export function buildNoteTree(
	notes: readonly ListedNote[],
	folders: readonly ListedFolder[],
	placements: readonly Placement[]
): NoteTreeData {
	return createNoteTreeBuilder()(notes, folders, placements);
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
