// The state behind one note tree: the index's lists, kept current on every change of the index
// from whatever source, and the tree's actions on them.
import { recordDeleted, recordLeft } from '$lib/activity';
import {
	UNTITLED_TITLE,
	clearLocalNote,
	noteIndex,
	readNoteText,
	type ListedFolder,
	type ListedNote,
	type NoteIndex,
	type Placement
} from '$lib/notes';
import { createNoteTreeBuilder } from './build-note-tree';

/** What removing a note reaches besides the index. */
export interface RemoveServices {
	readNoteText(id: string): Promise<string>;
	clearLocalNote(id: string): Promise<void>;
	recordDeleted(note: { noteId: string; title: string; content?: string }): void;
	recordLeft(note: { noteId: string; title: string }): void;
	sharingAvailable(): boolean | Promise<boolean>;
	leaveSharedNote(id: string): Promise<void>;
	trashMirroredNote(id: string): Promise<void>;
}

// Sharing and the vault mirror are reached only when a note is removed: their code is fetched
// then, not with the tree on the first screen.
const sharing = () => import('$lib/sharing');
const pageServices: RemoveServices = {
	readNoteText,
	clearLocalNote,
	recordDeleted,
	recordLeft,
	sharingAvailable: () => sharing().then((module) => module.sharingAvailable()),
	leaveSharedNote: (id) => sharing().then((module) => module.leaveSharedNote(id)),
	trashMirroredNote: (id) => import('$lib/mirror').then((module) => module.trashMirroredNote(id))
};

// One for all trees on the page: the sidebar's and the "/notes" page's show the same lists, so
// the second is built for nothing, and a tree mounted again starts from the last build.
const buildTree = createNoteTreeBuilder();

export class NoteTreeModel {
	// Raw: the index's own frozen lists, replaced whole when they change; 10,000 records need no
	// deep proxies.
	notes = $state.raw<readonly ListedNote[]>([]);
	folders = $state.raw<readonly ListedFolder[]>([]);
	placements = $state.raw<readonly Placement[]>([]);
	// Replaced whole when the open folders change, never changed in place.
	// eslint-disable-next-line svelte/prefer-svelte-reactivity
	expanded = $state.raw<ReadonlySet<string>>(new Set());
	ready = $state(false);
	tree = $derived(buildTree(this.notes, this.folders, this.placements));

	readonly #index: NoteIndex;
	readonly #services: RemoveServices;
	#unsubscribe: (() => void) | undefined;
	#disposed = false;

	constructor(index: NoteIndex = noteIndex(), services: RemoveServices = pageServices) {
		this.#index = index;
		this.#services = services;
		void index.indexReady().then(() => {
			if (this.#disposed) return;
			this.#read();
			this.ready = true;
			this.#unsubscribe = index.onIndexChange(() => this.#read());
		});
	}

	#read(): void {
		// The index hands out the same array while a list is unchanged and the same objects for
		// unchanged records, so the tree and its rows have nothing to redo for them.
		const index = this.#index;
		this.notes = index.readNotes();
		this.folders = index.readFolders();
		this.placements = index.readPlacements();
		const expanded = index.expandedFolderIds();
		if (expanded.length !== this.expanded.size || expanded.some((id) => !this.expanded.has(id)))
			// eslint-disable-next-line svelte/prefer-svelte-reactivity
			this.expanded = new Set(expanded);
	}

	dispose(): void {
		this.#disposed = true;
		this.#unsubscribe?.();
		this.#unsubscribe = undefined;
	}

	setPinned(noteId: string, pinned: boolean): void {
		this.#index.setNotePinned(noteId, pinned);
	}

	setFolderPinned(folderId: string, pinned: boolean): void {
		this.#index.setFolderPinned(folderId, pinned);
	}

	createFolder(name: string, parentId: string | null): string {
		return this.#index.createFolder(name, parentId);
	}

	renameFolder(folderId: string, name: string): void {
		this.#index.renameFolder(folderId, name);
	}

	moveFolder(folderId: string, parentId: string | null): boolean {
		return this.#index.moveFolder(folderId, parentId);
	}

	deleteFolder(folderId: string): void {
		this.#index.deleteFolder(folderId);
	}

	setFolderExpanded(folderId: string, expanded: boolean): void {
		this.#index.setFolderExpanded(folderId, expanded);
	}

	removeFromFolder(noteId: string, folderId: string): void {
		this.#index.removeFromFolder(noteId, folderId);
	}

	moveNote(noteId: string, fromFolderId: string | null, toFolderId: string | null): void {
		this.#index.moveNote(noteId, fromFolderId, toFolderId);
	}

	/** A new note, in the given folder (opened, so the note is seen) or at the top level. */
	createNote(folderId: string | null): string {
		if (folderId !== null) this.#index.setFolderExpanded(folderId, true);
		return this.#index.createNote(folderId);
	}

	/** Deletes an own note; leaves a note shared with the user. */
	async remove(noteId: string): Promise<void> {
		const note = this.#index.getNote(noteId);
		const title = note?.title || UNTITLED_TITLE;
		const s = this.#services;
		if (note?.role) {
			if (await s.sharingAvailable()) {
				try {
					await s.leaveSharedNote(noteId);
				} catch (error) {
					console.warn('[notes] could not leave the shared note on the relay', error);
				}
			}
			this.#record(() => s.recordLeft({ noteId, title }));
			// Its vault file would otherwise come back as a note at the next reconcile.
			s.trashMirroredNote(noteId).catch((error: unknown) => {
				console.error('The vault file of a left note could not be moved to the trash', error);
			});
			this.#index.deleteNote(noteId);
			s.clearLocalNote(noteId).catch(() => {});
			return;
		}
		let content: string | undefined;
		try {
			content = await s.readNoteText(noteId);
		} catch {
			content = undefined;
		}
		this.#record(() => s.recordDeleted({ noteId, title, content }));
		s.trashMirroredNote(noteId).catch((error: unknown) => {
			console.error('The vault file of a deleted note could not be moved to the trash', error);
		});
		this.#index.deleteNote(noteId);
	}

	#record(write: () => void): void {
		try {
			write();
		} catch (error) {
			// A full local storage must not keep the note the user removed.
			console.error('The activity entry of a removed note could not be written', error);
		}
	}
}
