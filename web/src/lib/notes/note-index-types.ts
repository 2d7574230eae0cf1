import type * as Y from 'yjs';

export interface NoteRecord {
	id: string;
	title: string;
	createdAt: string;
	updatedAt: string;
	/** Only on notes shared with this user. */
	role?: 'editor' | 'viewer';
}

export interface FolderRecord {
	id: string;
	name: string;
	parentId: string | null;
	createdAt: string;
	updatedAt: string;
}

export interface Placement {
	noteId: string;
	folderId: string;
	addedAt: string;
}

export type ListedNote = NoteRecord & { pinned: boolean };
export type ListedFolder = FolderRecord & { pinned: boolean };

/** A local store bound to one document; it loads the stored state and keeps writing updates. */
export interface IndexPersistence {
	whenSynced: Promise<void>;
	destroy(): Promise<void>;
}

export type OpenPersistence = (name: string, doc: Y.Doc) => IndexPersistence;

export interface NoteIndexOptions {
	openPersistence?: OpenPersistence;
	/** How long `indexReady` waits for the store's first load; `INDEX_LOAD_LIMIT_MS` by default. */
	loadLimitMs?: number;
	now?: () => Date;
	newId?: () => string;
	recordCreated?: (entry: { noteId: string; title: string }) => void;
}

export interface NoteIndex {
	/** Resolves once the local store has loaded the document; no operation waits for it. */
	indexReady(): Promise<void>;
	markIndexSynced(): void;
	/** Resolves on the first sync of the index or after `limitMs`, whichever is first; never rejects. */
	waitForFirstIndexSync(limitMs?: number): Promise<void>;
	indexDocument(): Y.Doc;
	listNotes(): ListedNote[];
	/**
	 * The lists of `listNotes`, `listFolders` and `listPlacements` without the copies, for readers
	 * that follow every change: frozen, and the same array and objects until what they show changes.
	 */
	readNotes(): readonly ListedNote[];
	readFolders(): readonly ListedFolder[];
	readPlacements(): readonly Placement[];
	getNote(id: string): ListedNote | undefined;
	putNote(record: NoteRecord): void;
	setNoteTitle(id: string, title: string): void;
	updateNote(id: string, patch?: Partial<NoteRecord>): void;
	setNotePinned(id: string, pinned: boolean): void;
	createNoteRecord(folderId?: string | null): string;
	deleteNote(id: string): void;
	onIndexChange(callback: () => void): () => void;
	listFolders(): ListedFolder[];
	listPlacements(): Placement[];
	createFolder(name: string, parentId?: string | null): string;
	renameFolder(id: string, name: string): void;
	moveFolder(id: string, parentId: string | null): boolean;
	deleteFolder(id: string): void;
	setFolderPinned(id: string, pinned: boolean): void;
	expandedFolderIds(): string[];
	setFolderExpanded(id: string, expanded: boolean): void;
	addToFolder(noteId: string, folderId: string): void;
	removeFromFolder(noteId: string, folderId: string): void;
	moveNote(noteId: string, fromFolderId: string | null, toFolderId: string | null): void;
	createNote(folderId?: string | null): string;
}
