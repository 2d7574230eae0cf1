// The page's feed: the log merged with what became of the user's sent invitations, and the
// title pass over a real note index in the in-memory IndexedDB with a log of its own.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';
import {
	createActivityLog,
	feedRows,
	feedWords,
	linksToNote,
	type ActivityEntry
} from '$lib/activity';
import { ActivityFeed } from '$lib/activity/activity-feed.svelte';
import { LocalStore, createNoteIndex } from '$lib/notes';

const at = (minute: number): string => new Date(Date.UTC(2026, 5, 10, 9, minute)).toISOString();

const logged = (id: string, type: ActivityEntry['type'], minute: number): ActivityEntry => ({
	id,
	type,
	actorId: 'local',
	actorName: 'You',
	noteId: `n-${id}`,
	title: `T ${id}`,
	createdAt: at(minute),
	lastAt: at(minute)
});

describe('feed rows', () => {
	it('merge the log with sent invitations, newest first, the log first at equal times', () => {
		const rows = feedRows(
			[logged('a', 'note_created', 1), logged('b', 'note_edited', 5)],
			[
				{
					id: 'i1',
					documentId: 'doc',
					title: 'Plans',
					invitee: 'dora@example.test',
					status: 'declined',
					createdAt: at(5),
					respondedAt: at(9)
				},
				{ id: 'i2', documentId: 'doc', title: 'Plans', status: 'pending', createdAt: at(0) },
				// Answered but without a time: nothing to place the answer at.
				{ id: 'i3', documentId: 'doc', title: 'Plans', status: 'accepted', createdAt: at(2) }
			]
		);
		expect(rows.map((r) => [r.id, r.actorName, feedWords(r), r.lastAt, r.remote ?? false])).toEqual(
			[
				['declined:i1', 'dora@example.test', 'declined your invitation to', at(9), true],
				['b', 'You', 'edited', at(5), false],
				['sent:i1', 'You', 'invited dora@example.test to', at(5), true],
				['sent:i3', 'You', 'invited someone to', at(2), true],
				['a', 'You', 'created', at(1), false],
				['sent:i2', 'You', 'invited someone to', at(0), true]
			]
		);
		expect(rows.find((r) => r.id === 'declined:i1')).toMatchObject({
			actorId: 'invitee:i1',
			noteId: 'doc',
			title: 'Plans'
		});
	});

	it.each([
		['note_created', 'created', true],
		['note_joined', 'joined', true],
		['note_deleted', 'deleted', false],
		['note_left', 'left', false]
	] as const)('%s reads "%s", linked: %s', (type, words, linked) => {
		const row = logged('x', type, 0);
		expect([feedWords(row), linksToNote(row)]).toEqual([words, linked]);
	});
});

function memoryStorage(): Pick<Storage, 'getItem' | 'setItem'> {
	const items = new Map<string, string>();
	return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

describe('ActivityFeed', () => {
	it('keeps live titles in line with the index, but not those of deleted and left notes', async () => {
		const index = createNoteIndex({
			openPersistence: (store, doc) => new LocalStore(`${store}:activity-feed`, doc)
		});
		await index.indexReady();
		const log = createActivityLog({ storage: memoryStorage() });
		const id = index.createNote();
		index.setNoteTitle(id, 'Draft');
		const note = { noteId: id, title: 'Draft' };
		log.recordCreated(note);
		log.recordEdited(note);
		log.recordJoined(note);
		log.recordLeft(note);
		log.recordDeleted({ ...note, content: 'text' });

		const feed = new ActivityFeed({ ...log, ...index, listNotes: () => index.listNotes() });
		feed.start();
		feed.start(); // once only: a second start adds no second subscription
		await index.indexReady();
		await Promise.resolve();
		const titles = () =>
			Object.fromEntries(feed.items.map((e) => [e.type, e.title])) as Record<string, string>;
		expect(titles()).toMatchObject({ note_created: 'Draft', note_deleted: 'Draft' });

		index.setNoteTitle(id, 'Final plan');
		expect(titles()).toEqual({
			note_created: 'Final plan',
			note_edited: 'Final plan',
			note_joined: 'Final plan',
			note_left: 'Draft',
			note_deleted: 'Draft'
		});

		// Writes from elsewhere in the page show at once; after dispose nothing moves.
		log.recordCreated({ noteId: 'other', title: 'Other' });
		expect(feed.items[0].title).toBe('Other');
		feed.dispose();
		index.setNoteTitle(id, 'Later');
		log.recordCreated({ noteId: 'third', title: 'Third' });
		expect(feed.items[0].title).toBe('Other');
		expect(feed.items.some((e) => e.title === 'Later')).toBe(false);
	});
});
