// The tree's model over a real note index kept in the real local store (an in-memory IndexedDB
// of the browser's API), with the real note documents and an activity log of its own. Only the
// relay's side of sharing is stood in for, since these tests run without a relay.
import 'fake-indexeddb/auto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { createActivityLog, type ActivityLog } from '$lib/activity';
import {
	LocalStore,
	clearLocalNote,
	closeNoteDocument,
	createNoteIndex,
	openNoteDocument,
	readNoteText,
	type NoteIndex
} from '$lib/notes';
import { NoteTreeModel, type RemoveServices } from '$lib/tree';
import { noteIdOf } from '../notes/note-ids';

let run = 0;
const models: NoteTreeModel[] = [];

afterEach(() => {
	for (const m of models.splice(0)) m.dispose();
	vi.restoreAllMocks();
});

function memoryStorage(): Pick<Storage, 'getItem' | 'setItem'> {
	const items = new Map<string, string>();
	return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

/** A fresh device: its own stored index, activity log and relay stand-in. */
function device(relay: Partial<RemoveServices> = {}) {
	const name = `tree-model-${++run}`;
	const index = createNoteIndex({
		openPersistence: (store, doc) => new LocalStore(`${store}:${name}`, doc)
	});
	const log: ActivityLog = createActivityLog({ storage: memoryStorage() });
	const leaveSharedNote = vi.fn(async () => {});
	const services: RemoveServices = {
		readNoteText,
		clearLocalNote,
		recordDeleted: (n) => log.recordDeleted(n),
		recordLeft: (n) => log.recordLeft(n),
		sharingAvailable: () => true,
		leaveSharedNote,
		trashMirroredNote: async () => {},
		...relay
	};
	return { index, log, services, leaveSharedNote };
}

async function follow(index: NoteIndex, services?: RemoveServices): Promise<NoteTreeModel> {
	const model = new NoteTreeModel(index, services);
	models.push(model);
	await index.indexReady();
	await Promise.resolve();
	return model;
}

async function writeNote(id: string, text: string): Promise<void> {
	const note = openNoteDocument(id);
	await note.whenSynced;
	note.text.insert(0, text);
	await note.persistence.whenWritten();
	closeNoteDocument(note);
}

const rootNames = (model: NoteTreeModel): string[] =>
	model.tree.items.map((i) => (i.kind === 'folder' ? i.node.folder.name : i.note.title));

describe('NoteTreeModel', () => {
	it('is empty and not ready until the index has loaded, then follows every change', async () => {
		const { index } = device();
		const model = new NoteTreeModel(index);
		models.push(model);
		expect(model.ready).toBe(false);
		expect(model.tree.items).toEqual([]);

		await index.indexReady();
		await Promise.resolve();
		expect(model.ready).toBe(true);

		const folder = model.createFolder('Work', null);
		model.createNote(folder);
		expect(rootNames(model)).toEqual(['Work']);
		expect(model.expanded.has(folder)).toBe(true);
		expect(model.tree.folders[0].notes.map((n) => n.title)).toEqual(['Untitled']);

		// A change arriving from another device is followed like a local one.
		const other = createNoteIndex();
		Y.applyUpdate(other.indexDocument(), Y.encodeStateAsUpdate(index.indexDocument()));
		other.renameFolder(folder, 'Projects');
		other.setFolderExpanded(folder, false);
		Y.applyUpdate(index.indexDocument(), Y.encodeStateAsUpdate(other.indexDocument()));
		expect(rootNames(model)).toEqual(['Projects']);
		expect(model.expanded.has(folder)).toBe(false);

		model.dispose();
		index.createFolder('After');
		expect(rootNames(model)).toEqual(['Projects']);
	});

	it('starts from what the device stored before', async () => {
		const { index } = device();
		const folder = index.createFolder('Kept');
		index.setFolderExpanded(folder, true);
		await index.indexReady();
		// Let the store write, then read it back as the next start would.
		await new Promise((r) => setTimeout(r, 50));
		const name = `tree-model-${run}`;
		const again = createNoteIndex({
			openPersistence: (store, doc) => new LocalStore(`${store}:${name}`, doc)
		});
		const model = await follow(again);
		expect(rootNames(model)).toEqual(['Kept']);
		expect([...model.expanded]).toEqual([folder]);
	});

	it('refuses to move a folder into itself or below itself, and allows the top level', async () => {
		const { index } = device();
		const model = await follow(index);
		const a = model.createFolder('A', null);
		const b = model.createFolder('B', a);
		const c = model.createFolder('C', b);
		expect(model.moveFolder(a, c)).toBe(false);
		expect(model.moveFolder(a, a)).toBe(false);
		expect(model.moveFolder(a, 'nowhere')).toBe(false);
		expect(rootNames(model)).toEqual(['A']);

		expect(model.moveFolder(c, null)).toBe(true);
		expect(model.moveFolder(a, c)).toBe(true);
		expect(rootNames(model)).toEqual(['C']);
		expect(model.tree.folders[0].folders[0].folders[0].folder.name).toBe('B');
	});

	it('moves a note between folders, keeps its other placements, and removes from one folder', async () => {
		const { index } = device();
		const model = await follow(index);
		const x = model.createFolder('X', null);
		const y = model.createFolder('Y', null);
		const z = model.createFolder('Z', null);
		const id = model.createNote(x);
		index.addToFolder(id, y);

		model.moveNote(id, x, z);
		const inFolders = (): string[] =>
			model.tree.folders.filter((f) => f.notes.some((n) => n.id === id)).map((f) => f.folder.name);
		expect(inFolders()).toEqual(['Y', 'Z']);
		model.removeFromFolder(id, y);
		expect(inFolders()).toEqual(['Z']);
		model.moveNote(id, z, null);
		expect(inFolders()).toEqual([]);
		expect(model.tree.notes.map((n) => n.id)).toEqual([id]);
	});

	it('deletes an own note with its text in the activity log and keeps its local document', async () => {
		const { index, log, services, leaveSharedNote } = device();
		const model = await follow(index, services);
		const id = model.createNote(null);
		index.setNotePinned(id, true);
		index.updateNote(id, { title: 'Groceries' });
		await writeNote(id, '# Groceries\n\nmilk');

		await model.remove(id);
		expect(model.notes).toEqual([]);
		expect(index.getNote(id)).toBeUndefined();
		const [entry] = log.listActivity();
		expect(entry).toMatchObject({ type: 'note_deleted', noteId: id, title: 'Groceries' });
		expect(leaveSharedNote).not.toHaveBeenCalled();
		expect(await readNoteText(id)).toBe('# Groceries\n\nmilk');
	});

	it('still deletes when the text cannot be read, and then records even an untitled note', async () => {
		const { index, log, services } = device({
			readNoteText: () => Promise.reject(new Error('store closed'))
		});
		const model = await follow(index, services);
		const id = model.createNote(null);
		await model.remove(id);
		expect(index.getNote(id)).toBeUndefined();
		expect(log.listActivity()).toMatchObject([{ type: 'note_deleted', title: 'Untitled' }]);
	});

	it('leaves a shared note: on the relay, in the log, and forgets its local document', async () => {
		const { index, log, services, leaveSharedNote } = device();
		const model = await follow(index, services);
		const id = noteIdOf('owner-note-1');
		index.putNote({ id, title: 'Team plan', createdAt: '', updatedAt: '', role: 'editor' });
		await writeNote(id, 'shared text');
		expect(model.tree.shared.map((n) => n.id)).toEqual([id]);

		await model.remove(id);
		expect(leaveSharedNote).toHaveBeenCalledWith(id);
		expect(model.tree.shared).toEqual([]);
		expect(log.listActivity()).toMatchObject([
			{ type: 'note_left', noteId: id, title: 'Team plan' }
		]);
		await vi.waitFor(async () => expect(await readNoteText(id)).toBe(''));
	});

	it('leaves a shared note locally when the relay refuses, with one warning; without a relay it asks nothing', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const refused = device({ leaveSharedNote: () => Promise.reject(new Error('offline')) });
		const model = await follow(refused.index, refused.services);
		refused.index.putNote({
			id: noteIdOf('s1'),
			title: 'T',
			createdAt: '',
			updatedAt: '',
			role: 'viewer'
		});
		await model.remove(noteIdOf('s1'));
		expect(refused.index.getNote(noteIdOf('s1'))).toBeUndefined();
		expect(warn).toHaveBeenCalledWith(
			'[notes] could not leave the shared note on the relay',
			expect.any(Error)
		);

		warn.mockClear();
		const offline = device({ sharingAvailable: () => false });
		const m2 = await follow(offline.index, offline.services);
		offline.index.putNote({
			id: noteIdOf('s2'),
			title: 'T',
			createdAt: '',
			updatedAt: '',
			role: 'viewer'
		});
		await m2.remove(noteIdOf('s2'));
		expect(offline.leaveSharedNote).not.toHaveBeenCalled();
		expect(offline.index.getNote(noteIdOf('s2'))).toBeUndefined();
		expect(offline.log.listActivity()).toMatchObject([{ type: 'note_left' }]);
		expect(warn).not.toHaveBeenCalled();
	});
});
