// Seeding the welcome note and moving it to the user's own id at sign-in, on devices made of a
// real note index and real collaborative documents, synced with each other as the relay would.
import * as Y from 'yjs';
import { describe, expect, it, vi } from 'vitest';

import { createNoteIndex, type NoteIndex } from '$lib/notes';
import {
	createWelcomeNotes,
	welcomeDownloadCta,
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

/** The account's index on the relay: every device's local index merged both ways. */
function syncIndexes(devices: Device[]) {
	for (const a of devices) {
		for (const b of devices) {
			if (a !== b) {
				Y.applyUpdate(b.index.indexDocument(), Y.encodeStateAsUpdate(a.index.indexDocument()));
			}
		}
	}
}

function syncAll(devices: Device[], ids: string[]) {
	syncIndexes(devices);
	for (const id of ids) {
		for (const a of devices) for (const b of devices) if (a !== b) sync(a, b, id);
	}
}

describe('one welcome note per account', () => {
	// Each device: the users it is signed in as, in order, before the account's real sign-in
	// (an edit made signed out signs the device in to an anonymous account first).
	it.each([
		['both devices sign in straight away', [[], []]],
		['one device wrote signed out first', [['anon-a'], []]],
		['both devices wrote signed out first', [['anon-a'], ['anon-b']]],
		['one device went through two anonymous accounts', [['anon-a', 'anon-c'], ['anon-b']]]
	])('%s', async (_, anonymousUsers) => {
		const devices = anonymousUsers.map((_, n) => device(`d${n}`));
		const account = 'account-1';
		const own = await welcomeNoteIdForUser(account);
		const ids = [welcomeNoteId, own];
		for (const [n, d] of devices.entries()) {
			await d.seedWelcomeNote();
			for (const anon of anonymousUsers[n]) {
				await d.migrateWelcomeNote(anon, { anonymous: true });
				ids.push(await welcomeNoteIdForUser(anon));
			}
		}
		for (const d of devices) {
			await d.migrateWelcomeNote(account);
			syncAll(devices, ids);
		}
		for (const d of devices) {
			expect(d.index.listNotes().map((note) => note.id)).toEqual([own]);
			expect(d.text(own)).toBe(welcomeMarkdown);
		}
	});

	it('keeps what the user wrote in the anonymous account’s welcome note', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		await d.migrateWelcomeNote('anon-x', { anonymous: true });
		const anon = await welcomeNoteIdForUser('anon-x');
		d.openNoteDocument(anon).text.insert(welcomeMarkdown.length, 'Mine.\n');
		const folder = d.index.createFolder('Inbox');
		d.index.addToFolder(anon, folder);

		await d.migrateWelcomeNote('account-x');
		const own = await welcomeNoteIdForUser('account-x');
		expect(d.text(own)).toBe(welcomeMarkdown + 'Mine.\n');
		expect(d.index.getNote(anon)).toBeUndefined();
		expect(d.index.listPlacements()).toMatchObject([{ noteId: own, folderId: folder }]);
		expect(d.cleared).toEqual([welcomeNoteId, anon]);
	});

	it('leaves another real account’s welcome note alone', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		await d.migrateWelcomeNote('account-y');
		const first = await welcomeNoteIdForUser('account-y');
		await d.migrateWelcomeNote('account-z');
		expect(d.index.getNote(first)).toBeDefined();
		expect(d.text(first)).toBe(welcomeMarkdown);
		expect(d.index.getNote(await welcomeNoteIdForUser('account-z'))).toBeUndefined();
	});

	it('an anonymous sign-in does not take over another anonymous account’s note', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		await d.migrateWelcomeNote('anon-p', { anonymous: true });
		await d.migrateWelcomeNote('anon-q', { anonymous: true });
		expect(d.index.getNote(await welcomeNoteIdForUser('anon-p'))).toBeDefined();
	});
});

describe('welcome ids after a restart', () => {
	/** The module as a new run of the client finds it: nothing derived yet. */
	async function freshRun() {
		vi.resetModules();
		return import('$lib/welcome');
	}

	it('knows the user’s welcome note from an earlier run without a session', async () => {
		const d = device('a');
		await d.seedWelcomeNote();
		await d.migrateWelcomeNote('user-r');
		const own = await welcomeNoteIdForUser('user-r');

		const run = await freshRun();
		expect(run.stripWelcomeCta(own, welcomeMarkdown)).toBe(welcomeMarkdown);
		const restarted = run.createWelcomeNotes({
			index: () => d.index,
			openNoteDocument: d.openNoteDocument,
			clearLocalNote: async () => {},
			getSetting: async <T>(key: string, fallback: T) =>
				(d.settings.has(key) ? d.settings.get(key) : fallback) as T,
			setSetting: async (key, value) => void d.settings.set(key, value),
			trashMirroredNote: async () => {},
			now: () => NOW
		});
		await restarted.welcomeIdsLoaded;
		expect(run.isWelcomeNoteId(own)).toBe(true);
		expect(run.stripWelcomeCta(own, welcomeMarkdown)).not.toContain(welcomeDownloadCta);
	});

	it('works out the user’s id even when there is nothing left to move', async () => {
		const own = await welcomeNoteIdForUser('user-s'); // in this test's own module
		const run = await freshRun();
		const d = device('a');
		const welcome = run.createWelcomeNotes({
			index: () => d.index,
			openNoteDocument: d.openNoteDocument,
			clearLocalNote: async () => {},
			getSetting: async <T>(_key: string, fallback: T) => fallback,
			setSetting: async () => {},
			trashMirroredNote: async () => {},
			now: () => NOW
		});
		expect(run.isWelcomeNoteId(own)).toBe(false);
		await welcome.migrateWelcomeNote('user-s');
		expect(run.isWelcomeNoteId(own)).toBe(true);
	});
});
