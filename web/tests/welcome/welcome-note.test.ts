// Seeding the welcome note and moving it to the user's own id at sign-in, on devices made of a
// real note index and real collaborative documents, synced with each other as the relay would.
import * as Y from 'yjs';
import { describe, expect, it } from 'vitest';

import { createNoteIndex, type NoteIndex } from '$lib/notes';
import {
	createWelcomeNotes,
	welcomeMarkdown,
	welcomeNoteId,
	welcomeNoteIdForUser,
	welcomeTitle,
	type WelcomeDocument
} from '$lib/welcome';
import { noteIdOf } from '../notes/note-ids';

const NOW = new Date('2026-03-01T10:00:00.000Z');

/** One installation: its index, its note documents, its settings and what it asked the vault. */
function device(name: string) {
	let clock = 0;
	const index: NoteIndex = createNoteIndex({
		now: () => new Date(NOW.getTime() + ++clock * 1000),
		newId: () => noteIdOf(`${name}-${++clock}`)
	});
	const docs = new Map<string, WelcomeDocument>();
	const settings = new Map<string, unknown>();
	const trashed: string[] = [];
	const cleared: string[] = [];
	const openNoteDocument = (id: string): WelcomeDocument => {
		let entry = docs.get(id);
		if (!entry) {
			const doc = new Y.Doc();
			entry = { doc, text: doc.getText('content'), whenSynced: Promise.resolve() };
			docs.set(id, entry);
		}
		return entry;
	};
	const welcome = createWelcomeNotes({
		index: () => index,
		openNoteDocument,
		clearLocalNote: async (id) => {
			cleared.push(id);
			docs.delete(id);
		},
		getSetting: async <T>(key: string, fallback: T) =>
			(settings.has(key) ? settings.get(key) : fallback) as T,
		setSetting: async (key, value) => void settings.set(key, value),
		trashMirroredNote: async (id) => {
			trashed.push(id);
			throw new Error('no vault');
		},
		now: () => NOW
	});
	const text = (id: string) => openNoteDocument(id).text.toString();
	return { ...welcome, index, docs, settings, trashed, cleared, openNoteDocument, text };
}

type Device = ReturnType<typeof device>;

/** Both ways, as two devices connected to the relay end up. */
function sync(a: Device, b: Device, id: string) {
	const x = a.openNoteDocument(id).doc;
	const y = b.openNoteDocument(id).doc;
	Y.applyUpdate(y, Y.encodeStateAsUpdate(x));
	Y.applyUpdate(x, Y.encodeStateAsUpdate(y));
}

describe('seeding', () => {
	it('writes the note under the fixed id once, in preview, and seeds nothing again', async () => {
		const d = device('a');
		expect(await d.seedWelcomeNote()).toBe(welcomeNoteId);
		expect(d.text(welcomeNoteId)).toBe(welcomeMarkdown);
		expect(d.index.getNote(welcomeNoteId)).toMatchObject({
			title: welcomeTitle,
			createdAt: NOW.toISOString(),
			updatedAt: NOW.toISOString()
		});
		expect(d.settings.get(`tavelo-note-mode:${welcomeNoteId}`)).toBe('preview');
		expect(d.settings.get('tavelo:seeded')).toBe(true);

		// Seeded for good: deleting the note does not bring it back.
		expect(await d.seedWelcomeNote(null, { reopenExisting: true })).toBe(welcomeNoteId);
		expect(await d.seedWelcomeNote()).toBeNull();
		d.index.deleteNote(welcomeNoteId);
		expect(await d.seedWelcomeNote(null, { reopenExisting: true })).toBeNull();
		expect(d.index.listNotes()).toEqual([]);
	});

	it('gives one copy of the text on two devices that both seeded it and then synced', async () => {
		const [a, b] = [device('a'), device('b')];
		await a.seedWelcomeNote();
		await b.seedWelcomeNote();
		sync(a, b, welcomeNoteId);
		expect(a.text(welcomeNoteId)).toBe(welcomeMarkdown);
		expect(b.text(welcomeNoteId)).toBe(welcomeMarkdown);
	});

	it('keeps a text already there and only writes the record, mode and flag', async () => {
		const d = device('a');
		d.openNoteDocument(welcomeNoteId).text.insert(0, 'mine');
		expect(await d.seedWelcomeNote()).toBe(welcomeNoteId);
		expect(d.text(welcomeNoteId)).toBe('mine');
		expect(d.index.getNote(welcomeNoteId)?.title).toBe(welcomeTitle);
		expect(d.settings.get('tavelo:seeded')).toBe(true);
	});

	it.each([
		[false, null],
		[true, 'the note'] // reopened only when its record exists
	])('on an index with notes only sets the flag (reopenExisting %s)', async (reopen, expected) => {
		const d = device('a');
		d.index.createNote();
		if (reopen) d.index.putNote({ id: welcomeNoteId, title: 'x', createdAt: '', updatedAt: '' });
		const answer = await d.seedWelcomeNote(null, { reopenExisting: reopen });
		expect(answer).toBe(expected && welcomeNoteId);
		expect(d.settings.get('tavelo:seeded')).toBe(true);
		expect(d.text(welcomeNoteId)).toBe('');
	});

	it('lets a signed-in user’s notes arrive from the relay before deciding', async () => {
		const d = device('a');
		const seeding = d.seedWelcomeNote('user-1');
		await new Promise((r) => setTimeout(r, 20));
		d.index.createNote(); // the relay's copy of the account's index
		d.index.markIndexSynced();
		expect(await seeding).toBeNull();
		expect(d.settings.get('tavelo:seeded')).toBe(true);
	});

	it('seeds under the user’s own id when somebody is signed in', async () => {
		const d = device('a');
		const own = await welcomeNoteIdForUser('user-2');
		const seeding = d.seedWelcomeNote('user-2');
		d.index.markIndexSynced(); // nothing on the relay
		expect(await seeding).toBe(own);
		expect(d.text(own)).toBe(welcomeMarkdown);
		expect(d.index.getNote(welcomeNoteId)).toBeUndefined();
	});
});

describe('migration at sign-in', () => {
	it('moves text, record, folders and mode to the user’s id and clears the fixed note', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		const folder = d.index.createFolder('Inbox');
		d.index.addToFolder(welcomeNoteId, folder);
		d.index.setNotePinned(welcomeNoteId, true);
		d.openNoteDocument(welcomeNoteId).text.insert(0, 'Edited. ');
		const before = d.index.getNote(welcomeNoteId)!;

		await d.migrateWelcomeNote('user-3');
		const own = await welcomeNoteIdForUser('user-3');
		expect(d.index.getNote(welcomeNoteId)).toBeUndefined();
		expect(d.index.getNote(own)).toEqual({
			id: own,
			title: before.title,
			createdAt: before.createdAt,
			updatedAt: before.updatedAt,
			pinned: false // the pin stays behind
		});
		const placements = d.index.listPlacements();
		expect(placements).toHaveLength(1);
		expect(placements[0]).toMatchObject({ noteId: own, folderId: folder });
		expect(placements[0].addedAt > NOW.toISOString()).toBe(true);
		expect(d.text(own)).toBe('Edited. ' + welcomeMarkdown);
		expect(d.settings.get(`tavelo-note-mode:${own}`)).toBe('preview');
		expect(d.settings.has(`tavelo-note-mode:${welcomeNoteId}`)).toBe(true);
		// A vault that refuses does not stop the rest.
		expect(d.trashed).toEqual([welcomeNoteId]);
		expect(d.cleared).toEqual([welcomeNoteId]);
		// Nothing left to move the next time.
		await d.migrateWelcomeNote('user-3');
		expect(d.index.listNotes()).toHaveLength(1);
	});

	it('on a second device of the account leaves one copy of the text', async () => {
		const [a, b] = [device('a'), device('b')];
		await a.seedWelcomeNote();
		await b.seedWelcomeNote();
		const own = await welcomeNoteIdForUser('user-4');
		await a.migrateWelcomeNote('user-4');
		// The second device signs in after the first one's note reached the relay.
		sync(a, b, own);
		await b.migrateWelcomeNote('user-4');
		sync(a, b, own);
		expect(a.text(own)).toBe(welcomeMarkdown);
		expect(b.text(own)).toBe(welcomeMarkdown);
	});

	it('cuts a text the merge doubled back to one copy', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		const own = await welcomeNoteIdForUser('user-5');
		// Written on another device by an older build, with its own client id.
		d.openNoteDocument(own).text.insert(0, welcomeMarkdown);
		await d.migrateWelcomeNote('user-5');
		expect(d.text(own)).toBe(welcomeMarkdown);
	});

	it('moves an empty note’s record without merging any text', async () => {
		const d = device('a');
		d.index.putNote({ id: welcomeNoteId, title: 'Empty', createdAt: 'c', updatedAt: 'u' });
		await d.migrateWelcomeNote('user-6');
		const own = await welcomeNoteIdForUser('user-6');
		expect(d.index.getNote(own)?.title).toBe('Empty');
		expect(d.text(own)).toBe('');
	});

	it('never moves a note shared with the user under the fixed id', async () => {
		const d = device('a');
		d.index.putNote({
			id: welcomeNoteId,
			title: 'Shared',
			createdAt: '',
			updatedAt: '',
			role: 'viewer'
		});
		await d.migrateWelcomeNote('user-7');
		expect(d.index.getNote(welcomeNoteId)?.title).toBe('Shared');
		expect(d.index.listNotes()).toHaveLength(1);
		expect(d.cleared).toEqual([]);
	});

	it('runs once at a time per user: a second call gets the running migration', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		const first = d.migrateWelcomeNote('user-8');
		expect(d.migrateWelcomeNote('user-8')).toBe(first);
		await first;
		expect(d.migrateWelcomeNote('user-8')).not.toBe(first);
	});

	it('keeps a per-user record that is already there', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		const own = await welcomeNoteIdForUser('user-9');
		d.index.putNote({ id: own, title: 'From the relay', createdAt: 'c', updatedAt: 'u' });
		await d.migrateWelcomeNote('user-9');
		expect(d.index.getNote(own)?.title).toBe('From the relay');
		expect(d.index.getNote(welcomeNoteId)).toBeUndefined();
	});
});
