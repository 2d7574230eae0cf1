import * as Y from 'yjs';
import { recordCreated } from '$lib/activity';
import { LocalStore, takePreloadedIndex } from './local-store';
import { isNoteId } from './note-id';
import type {
	FolderRecord,
	ListedFolder,
	ListedNote,
	NoteIndex,
	NoteIndexOptions,
	NoteRecord,
	OpenPersistence,
	Placement
} from './note-index-types';

export type * from './note-index-types';

export const INDEX_STORE_NAME = 'tavelo:index';
export const UNTITLED_TITLE = 'Untitled';
export const NEW_FOLDER_NAME = 'New folder';
export const FIRST_INDEX_SYNC_LIMIT_MS = 4_000;
/** How long `indexReady` waits for the stored index before it goes on without it. */
export const INDEX_LOAD_LIMIT_MS = 15_000;

/** The page state every caller of `createNote` navigates with, so the new note opens ready to type. */
export const NEW_NOTE_PAGE_STATE: Readonly<{ focusEditor: true }> = Object.freeze({
	focusEditor: true
});

export const placementKey = (noteId: string, folderId: string): string => `${noteId}/${folderId}`;

// Index records are flat: their fields are texts, booleans or null.
function sameFields(a: object, b: object): boolean {
	const x = a as Record<string, unknown>;
	const y = b as Record<string, unknown>;
	const keys = Object.keys(x);
	return keys.length === Object.keys(y).length && keys.every((k) => x[k] === y[k]);
}

/** A random note id (a version 4 UUID). */
export function randomUuid(): string {
	// randomUUID exists only in secure contexts; some webview origins are not.
	if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
	const b = crypto.getRandomValues(new Uint8Array(16));
	b[6] = (b[6] & 0x0f) | 0x40;
	b[8] = (b[8] & 0x3f) | 0x80;
	const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
	return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function createNoteIndex(options: NoteIndexOptions = {}): NoteIndex {
	const now = options.now ?? (() => new Date());
	const newId = options.newId ?? randomUuid;
	const stamp = (): string => now().toISOString();

	const doc = new Y.Doc();
	// Values are plain objects, always written whole: two devices writing one key then end with
	// one of the two records, never a blend of their fields.
	const notes = doc.getMap<NoteRecord>('notes');
	const folders = doc.getMap<FolderRecord>('folders');
	const placements = doc.getMap<Placement>('placements');
	const expanded = doc.getMap<unknown>('expanded');
	const pinned = doc.getMap<unknown>('pinned');

	const ready = new Promise<void>((resolve) => {
		if (!options.openPersistence) {
			resolve();
			return;
		}
		// A store that fails or never answers leaves the index in memory only: its waiters go on
		// with what is there rather than showing "Loading" for good, and a late load still merges
		// in (and reaches onIndexChange).
		const limitMs = options.loadLimitMs ?? INDEX_LOAD_LIMIT_MS;
		const timer = setTimeout(() => {
			console.error(
				`The stored note index has not loaded after ${limitMs} ms; going on without it`
			);
			resolve();
		}, limitMs);
		const settle = (): void => {
			clearTimeout(timer);
			resolve();
		};
		try {
			options.openPersistence(INDEX_STORE_NAME, doc).whenSynced.then(settle, (error) => {
				console.error('The stored note index could not be loaded', error);
				settle();
			});
		} catch (error) {
			console.error('The note index store could not be opened', error);
			settle();
		}
	});

	let markSynced!: () => void;
	const firstSync = new Promise<void>((resolve) => (markSynced = resolve));

	const isPinned = (id: string): boolean => pinned.get(id) === true;

	// The tree, the search and the sync read the lists after every change of the index, which is
	// mostly one record. A list is made again only after its maps changed; a record equal to the
	// last one listed under its key keeps the listed object, and a list that comes out the same
	// is the same array, so readers can tell what changed by identity.
	const lists: {
		notes?: readonly ListedNote[];
		folders?: readonly ListedFolder[];
		placements?: readonly Placement[];
	} = {};
	const lastLists: typeof lists = {};
	doc.on('beforeObserverCalls', (transaction: Y.Transaction) => {
		const types: ReadonlyMap<unknown, unknown> = transaction.changed;
		const changed = (map: unknown): boolean => types.has(map);
		if (changed(notes) || changed(pinned)) delete lists.notes;
		if (changed(folders) || changed(pinned)) delete lists.folders;
		if (changed(placements)) delete lists.placements;
	});

	function cachedList<K extends keyof typeof lists>(
		name: K,
		make: (previous: (typeof lists)[K]) => NonNullable<(typeof lists)[K]>
	): NonNullable<(typeof lists)[K]> {
		// Inside a transaction the maps are ahead of the lists until it ends.
		const current = doc._transaction === null;
		const known = lists[name];
		if (known && current) return known;
		const list = make(lastLists[name]);
		if (current) lists[name] = lastLists[name] = list;
		return list;
	}

	// The listing of each stored record object (stored records are never changed in place), made
	// again only when what it adds, the pin, changed.
	const listings = new WeakMap<object, object>();
	function listing<R extends object, L extends object>(
		record: R,
		make: (record: R) => L,
		current: (listed: L) => boolean = () => true
	): L {
		const listed = listings.get(record) as L | undefined;
		if (listed && current(listed)) return listed;
		const fresh = Object.freeze(make(record));
		listings.set(record, fresh);
		return fresh;
	}
	const pinCurrent = (listed: { id: string; pinned: boolean }): boolean =>
		listed.pinned === isPinned(listed.id);

	/** The listings in order, with the objects of `previous` (by key) where they have the same fields. */
	function listOf<L extends object>(
		listed: L[],
		keyOf: (item: L) => string,
		previous: readonly L[] = []
	): readonly L[] {
		const before = new Map<string, L>();
		for (const old of previous) before.set(keyOf(old), old);
		let same = listed.length === previous.length;
		for (let i = 0; i < listed.length; i++) {
			const old = before.get(keyOf(listed[i]));
			if (old && old !== listed[i] && sameFields(old, listed[i])) listed[i] = old;
			if (listed[i] !== previous[i]) same = false;
		}
		return same ? previous : Object.freeze(listed);
	}

	const listedNote = (n: NoteRecord): ListedNote => ({ ...n, pinned: isPinned(n.id) });
	const listedFolder = (f: FolderRecord): ListedFolder => ({ ...f, pinned: isPinned(f.id) });
	const byUpdate = (a: ListedNote, b: ListedNote): number => {
		if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
		return a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0;
	};
	// Another device's index, or the relay, may hold records this client never makes: a key that
	// is not a note id, or a record that names another note than its key. They are left out.
	const isRecordOf = (id: string, record: unknown): record is NoteRecord =>
		isNoteId(id) &&
		typeof record === 'object' &&
		record !== null &&
		(record as { id?: unknown }).id === id;
	const noteAt = (id: string): NoteRecord | undefined => {
		const record = notes.get(id);
		return isRecordOf(id, record) ? record : undefined;
	};
	const readNotes = (): readonly ListedNote[] =>
		cachedList('notes', (previous) => {
			const listed: ListedNote[] = [];
			for (const [id, n] of notes.entries())
				if (isRecordOf(id, n)) listed.push(listing(n, listedNote, pinCurrent));
			// Array sort is stable, so ties keep the map's order.
			return listOf(listed.sort(byUpdate), (n) => n.id, previous);
		});
	const readFolders = (): readonly ListedFolder[] =>
		cachedList('folders', (previous) =>
			listOf(
				Array.from(folders.values(), (f) => listing(f, listedFolder, pinCurrent)),
				(f) => f.id,
				previous
			)
		);
	const readPlacements = (): readonly Placement[] =>
		cachedList('placements', (previous) =>
			listOf(
				Array.from(placements.values(), (p) => listing(p, (q) => ({ ...q }))),
				(p) => placementKey(p.noteId, p.folderId),
				previous
			)
		);

	const notePlacementKeys = (noteId: string): string[] =>
		[...placements.entries()].filter(([, p]) => p.noteId === noteId).map(([key]) => key);

	function createNoteRecord(folderId: string | null = null): string {
		const id = newId();
		const at = stamp();
		doc.transact(() => {
			notes.set(id, { id, title: UNTITLED_TITLE, createdAt: at, updatedAt: at });
			if (folderId !== null && folders.has(folderId)) {
				placements.set(placementKey(id, folderId), { noteId: id, folderId, addedAt: at });
			}
		});
		return id;
	}

	return {
		indexReady: () => ready,

		markIndexSynced: () => markSynced(),

		waitForFirstIndexSync(limitMs = FIRST_INDEX_SYNC_LIMIT_MS) {
			return new Promise<void>((resolve) => {
				const timer = setTimeout(resolve, limitMs);
				void firstSync.then(() => {
					clearTimeout(timer);
					resolve();
				});
			});
		},

		indexDocument: () => doc,

		listNotes: () => readNotes().map((n) => ({ ...n })),
		readNotes,
		readFolders,
		readPlacements,

		getNote(id) {
			const note = noteAt(id);
			return note && { ...note, pinned: isPinned(id) };
		},

		putNote(record) {
			if (!isNoteId(record.id)) {
				console.error('A note record with an id of another form was not added', record.id);
				return;
			}
			notes.set(record.id, { ...record });
		},

		setNoteTitle(id, title) {
			const note = noteAt(id);
			if (note && note.title !== title) notes.set(id, { ...note, title });
		},

		updateNote(id, patch = {}) {
			const note = noteAt(id);
			if (note) notes.set(id, { ...note, ...patch, id, updatedAt: stamp() });
		},

		setNotePinned(id, value) {
			if (!noteAt(id)) return;
			if (value) pinned.set(id, true);
			else pinned.delete(id);
		},

		createNoteRecord,

		deleteNote(id) {
			doc.transact(() => {
				notes.delete(id);
				pinned.delete(id);
				for (const key of notePlacementKeys(id)) placements.delete(key);
			});
		},

		onIndexChange(callback) {
			const listener = (): void => callback();
			doc.on('update', listener);
			return () => doc.off('update', listener);
		},

		listFolders: () => readFolders().map((f) => ({ ...f })),

		listPlacements: () => readPlacements().map((p) => ({ ...p })),

		createFolder(name, parentId = null) {
			const id = newId();
			const at = stamp();
			folders.set(id, {
				id,
				name: name.trim() || NEW_FOLDER_NAME,
				parentId: parentId !== null && folders.has(parentId) ? parentId : null,
				createdAt: at,
				updatedAt: at
			});
			return id;
		},

		renameFolder(id, name) {
			const folder = folders.get(id);
			const trimmed = name.trim();
			if (!folder || trimmed === '' || trimmed === folder.name) return;
			folders.set(id, { ...folder, name: trimmed, updatedAt: stamp() });
		},

		moveFolder(id, parentId) {
			const folder = folders.get(id);
			if (!folder) return false;
			if (parentId !== null) {
				if (!folders.has(parentId)) return false;
				// Walk up from the target; a cycle already in the stored data ends the walk.
				const visited = new Set<string>();
				let current: string | null | undefined = parentId;
				while (current != null && !visited.has(current)) {
					if (current === id) return false;
					visited.add(current);
					current = folders.get(current)?.parentId;
				}
			}
			if (folder.parentId !== parentId) {
				folders.set(id, { ...folder, parentId, updatedAt: stamp() });
			}
			return true;
		},

		deleteFolder(id) {
			const folder = folders.get(id);
			if (!folder) return;
			const at = stamp();
			doc.transact(() => {
				for (const child of [...folders.values()]) {
					if (child.parentId === id) {
						folders.set(child.id, { ...child, parentId: folder.parentId, updatedAt: at });
					}
				}
				for (const [key, p] of [...placements.entries()]) {
					if (p.folderId === id) placements.delete(key);
				}
				pinned.delete(id);
				expanded.delete(id);
				folders.delete(id);
			});
		},

		setFolderPinned(id, value) {
			if (!folders.has(id)) return;
			if (value) pinned.set(id, true);
			else pinned.delete(id);
		},

		expandedFolderIds() {
			return [...expanded.entries()]
				.filter(([id, flag]) => Boolean(flag) && folders.has(id))
				.map(([id]) => id);
		},

		setFolderExpanded(id, value) {
			if (!folders.has(id)) return;
			if (value) expanded.set(id, true);
			else expanded.delete(id);
		},

		addToFolder(noteId, folderId) {
			const key = placementKey(noteId, folderId);
			if (!notes.has(noteId) || !folders.has(folderId) || placements.has(key)) return;
			placements.set(key, { noteId, folderId, addedAt: stamp() });
		},

		removeFromFolder(noteId, folderId) {
			placements.delete(placementKey(noteId, folderId));
		},

		moveNote(noteId, fromFolderId, toFolderId) {
			if (!notes.has(noteId)) return;
			if (toFolderId !== null && !folders.has(toFolderId)) return;
			doc.transact(() => {
				if (fromFolderId !== null) placements.delete(placementKey(noteId, fromFolderId));
				if (toFolderId === null) return;
				const key = placementKey(noteId, toFolderId);
				if (!placements.has(key)) {
					placements.set(key, { noteId, folderId: toFolderId, addedAt: stamp() });
				}
			});
		},

		createNote(folderId = null) {
			const id = createNoteRecord(folderId);
			try {
				options.recordCreated?.({ noteId: id, title: UNTITLED_TITLE });
			} catch (error) {
				// A full local storage must not cost the user the note itself.
				console.error('The activity entry of a new note could not be written', error);
			}
			return id;
		}
	};
}

let pageIndex: NoteIndex | undefined;

// The browser database keeps the index between runs; without one (outside a page) it lives in memory.
const pagePersistence: OpenPersistence | undefined =
	typeof indexedDB === 'undefined'
		? undefined
		: (name, doc) => new LocalStore(name, doc, undefined, takePreloadedIndex());

/** The page's one index, made (and its local load started) on first use, never closed. */
export function noteIndex(): NoteIndex {
	pageIndex ??= createNoteIndex({ openPersistence: pagePersistence, recordCreated });
	return pageIndex;
}

// The page-wide operations the note screens call.
export const indexReady = (): Promise<void> => noteIndex().indexReady();
export const markIndexSynced = (): void => noteIndex().markIndexSynced();
export const waitForFirstIndexSync = (limitMs?: number): Promise<void> =>
	noteIndex().waitForFirstIndexSync(limitMs);
export const indexDocument = (): Y.Doc => noteIndex().indexDocument();
export const listNotes = (): ListedNote[] => noteIndex().listNotes();
export const readNotes = (): readonly ListedNote[] => noteIndex().readNotes();
export const getNote = (id: string): ListedNote | undefined => noteIndex().getNote(id);
export const putNote = (record: NoteRecord): void => noteIndex().putNote(record);
export const setNoteTitle = (id: string, title: string): void =>
	noteIndex().setNoteTitle(id, title);
export const updateNote = (id: string, patch?: Partial<NoteRecord>): void =>
	noteIndex().updateNote(id, patch);
export const setNotePinned = (id: string, value: boolean): void =>
	noteIndex().setNotePinned(id, value);
export const createNoteRecord = (folderId?: string | null): string =>
	noteIndex().createNoteRecord(folderId);
export const deleteNote = (id: string): void => noteIndex().deleteNote(id);
export const onIndexChange = (callback: () => void): (() => void) =>
	noteIndex().onIndexChange(callback);
export const listFolders = (): ListedFolder[] => noteIndex().listFolders();
export const listPlacements = (): Placement[] => noteIndex().listPlacements();
export const createFolder = (name: string, parentId?: string | null): string =>
	noteIndex().createFolder(name, parentId);
export const renameFolder = (id: string, name: string): void => noteIndex().renameFolder(id, name);
export const moveFolder = (id: string, parentId: string | null): boolean =>
	noteIndex().moveFolder(id, parentId);
export const deleteFolder = (id: string): void => noteIndex().deleteFolder(id);
export const setFolderPinned = (id: string, value: boolean): void =>
	noteIndex().setFolderPinned(id, value);
export const expandedFolderIds = (): string[] => noteIndex().expandedFolderIds();
export const setFolderExpanded = (id: string, value: boolean): void =>
	noteIndex().setFolderExpanded(id, value);
export const addToFolder = (noteId: string, folderId: string): void =>
	noteIndex().addToFolder(noteId, folderId);
export const removeFromFolder = (noteId: string, folderId: string): void =>
	noteIndex().removeFromFolder(noteId, folderId);
export const moveNote = (noteId: string, from: string | null, to: string | null): void =>
	noteIndex().moveNote(noteId, from, to);
export const createNote = (folderId?: string | null): string => noteIndex().createNote(folderId);
