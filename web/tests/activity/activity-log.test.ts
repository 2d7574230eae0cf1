// The activity log over a Map-backed stand-in for the page's local storage and a hand-moved
// clock, so every lastAt and every merge decision is exact.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
	ACTIVITY_KEY,
	createActivityLog,
	type ActivityEntry,
	type ActivityLog,
	type ActivityStorage
} from '$lib/activity';

class MemoryStorage implements ActivityStorage {
	items = new Map<string, string>();
	full = false;
	getItem(key: string): string | null {
		return this.items.get(key) ?? null;
	}
	setItem(key: string, value: string): void {
		if (this.full) throw new DOMException('quota exceeded', 'QuotaExceededError');
		this.items.set(key, String(value));
	}
}

const T0 = Date.UTC(2025, 2, 10, 9, 0, 0);
const MIN = 60_000;

let storage: MemoryStorage;
let clock: number;
let ids: number;
let log: ActivityLog;

beforeEach(() => {
	storage = new MemoryStorage();
	clock = T0;
	ids = 0;
	log = createActivityLog({ storage, now: () => clock, newId: () => `id-${++ids}` });
});

const iso = (ms: number): string => new Date(ms).toISOString();
const stored = (): unknown => JSON.parse(storage.getItem(ACTIVITY_KEY) ?? 'null');

function entry(over: Partial<ActivityEntry> & { id: string; lastAt: string }): ActivityEntry {
	return {
		type: 'note_created',
		actorId: 'local',
		actorName: 'You',
		noteId: 'n1',
		title: 'A note',
		createdAt: over.lastAt,
		...over
	};
}

function seed(values: unknown): void {
	storage.items.set(ACTIVITY_KEY, JSON.stringify(values));
}

describe('writers', () => {
	it.each([
		['recordCreated', 'note_created'],
		['recordJoined', 'note_joined'],
		['recordLeft', 'note_left'],
		['recordDeleted', 'note_deleted'],
		['recordEdited', 'note_edited']
	] as const)('%s stores one %s entry of the local user', (writer, type) => {
		log[writer]({ noteId: 'n7', title: '  Trip plan \n' });
		const expected = {
			id: 'id-1',
			type,
			actorId: 'local',
			actorName: 'You',
			noteId: 'n7',
			title: 'Trip plan',
			createdAt: iso(T0),
			lastAt: iso(T0)
		};
		expect(log.listActivity()).toEqual([expected]);
		expect(stored()).toEqual([expected]);
	});

	it('stores a blank title as "Untitled"', () => {
		log.recordCreated({ noteId: 'n1', title: ' \t ' });
		expect(log.listActivity()[0].title).toBe('Untitled');
	});

	it.each([
		['Untitled', ' \n ', false],
		['', '', false],
		['Untitled', 'some text', true],
		['Groceries', '', true],
		['Untitled', undefined, true]
	])('recordDeleted with title %j and content %j logs: %s', (title, content, logged) => {
		log.recordDeleted({ noteId: 'n1', title, content });
		expect(log.listActivity().map((e) => e.type)).toEqual(logged ? ['note_deleted'] : []);
	});

	it('calls subscribers after each write until unsubscribed', () => {
		const seen: number[] = [];
		const stop = log.onActivityChange(() => seen.push(log.listActivity().length));
		log.recordCreated({ noteId: 'n1', title: 'a' });
		log.recordJoined({ noteId: 'n2', title: 'b' });
		stop();
		log.recordLeft({ noteId: 'n2', title: 'b' });
		expect(seen).toEqual([1, 2]);
	});
});

describe('80 newest by lastAt', () => {
	it('keeps newest first and pushes out the oldest lastAt on the 81st write', () => {
		// Stored out of order, so the order can only come from sorting by lastAt.
		const old = Array.from({ length: 80 }, (_, i) =>
			entry({ id: `old-${i}`, lastAt: iso(T0 - (1 + ((i * 37) % 80)) * MIN) })
		);
		seed(old);
		const subscriber = vi.fn();
		log.onActivityChange(subscriber);

		log.recordCreated({ noteId: 'n2', title: 'new' });

		const list = log.listActivity();
		expect(list).toHaveLength(80);
		expect(list[0].id).toBe('id-1');
		const lastAts = list.map((e) => e.lastAt);
		expect(lastAts).toEqual([...lastAts].sort().reverse());
		const oldest = old.reduce((a, b) => (a.lastAt < b.lastAt ? a : b));
		expect(list.some((e) => e.id === oldest.id)).toBe(false);
		expect(stored()).toEqual(list);
		expect(subscriber).toHaveBeenCalledTimes(1);
	});

	it('sorts a merged edit by its new lastAt, ahead of later-created entries', () => {
		log.recordEdited({ noteId: 'a', title: 'A' });
		clock += MIN;
		log.recordCreated({ noteId: 'b', title: 'B' });
		clock += MIN;
		log.recordEdited({ noteId: 'a', title: 'A' });
		expect(log.listActivity().map((e) => [e.noteId, e.type, e.lastAt])).toEqual([
			['a', 'note_edited', iso(T0 + 2 * MIN)],
			['b', 'note_created', iso(T0 + MIN)]
		]);
	});
});

describe('recordEdited merging', () => {
	it.each([
		['just under five minutes later', 5 * MIN - 1, true],
		['four minutes later', 4 * MIN, true],
		['exactly five minutes later', 5 * MIN, false],
		['six minutes later', 6 * MIN, false],
		['with the entry lastAt in the future', -3 * MIN, true]
	])('an edit %s merges: %s', (_, gap, merges) => {
		log.recordEdited({ noteId: 'n1', title: 'Draft' });
		clock += gap;
		log.recordEdited({ noteId: 'n1', title: 'Draft' });
		const edits = log.listActivity();
		if (merges) {
			expect(edits).toEqual([
				expect.objectContaining({ id: 'id-1', createdAt: iso(T0), lastAt: iso(T0 + gap) })
			]);
		} else {
			expect(edits.map((e) => [e.id, e.createdAt, e.lastAt])).toEqual([
				['id-2', iso(T0 + gap), iso(T0 + gap)],
				['id-1', iso(T0), iso(T0)]
			]);
		}
	});

	it('measures the pause from the last merged edit, not the first', () => {
		for (let i = 0; i < 4; i++) {
			log.recordEdited({ noteId: 'n1', title: 'Draft' });
			clock += 4 * MIN;
		}
		expect(log.listActivity()).toEqual([
			expect.objectContaining({ id: 'id-1', createdAt: iso(T0), lastAt: iso(T0 + 12 * MIN) })
		]);
	});

	it('finds the note own edit entry behind edits of other notes', () => {
		log.recordEdited({ noteId: 'a', title: 'A' });
		clock += MIN;
		log.recordEdited({ noteId: 'b', title: 'B' });
		clock += MIN;
		log.recordEdited({ noteId: 'a', title: 'A' });
		expect(log.listActivity().map((e) => [e.id, e.noteId])).toEqual([
			['id-1', 'a'],
			['id-2', 'b']
		]);
	});

	it.each([
		['another actor', { actorId: 'peer-9', actorName: 'Sam' }],
		['another type', { type: 'note_created' as const }]
	])('does not merge into an entry of %s', (_, over) => {
		seed([entry({ id: 'x', type: 'note_edited', lastAt: iso(T0 - MIN), ...over })]);
		log.recordEdited({ noteId: 'n1', title: 'A note' });
		expect(log.listActivity().map((e) => [e.id, e.lastAt])).toEqual([
			['id-1', iso(T0)],
			['x', iso(T0 - MIN)]
		]);
	});

	it('renames the note everywhere but its deleted and left entries', () => {
		seed([
			entry({ id: 'c', type: 'note_created', title: 'Old', lastAt: iso(T0 - 10 * MIN) }),
			entry({ id: 'j', type: 'note_joined', title: 'Old', lastAt: iso(T0 - 11 * MIN) }),
			entry({ id: 'd', type: 'note_deleted', title: 'Old', lastAt: iso(T0 - 12 * MIN) }),
			entry({ id: 'l', type: 'note_left', title: 'Old', lastAt: iso(T0 - 13 * MIN) }),
			entry({ id: 'o', noteId: 'other', title: 'Other', lastAt: iso(T0 - 14 * MIN) })
		]);
		log.recordEdited({ noteId: 'n1', title: ' New ' });
		expect(log.listActivity().map((e) => [e.id, e.title])).toEqual([
			['id-1', 'New'],
			['c', 'New'],
			['j', 'New'],
			['d', 'Old'],
			['l', 'Old'],
			['o', 'Other']
		]);
	});
});

describe('retitleActivity and removeActivity', () => {
	it('retitle spares deleted and left entries and writes even when nothing changed', () => {
		log.recordLeft({ noteId: 'n1', title: 'Old' });
		clock += MIN;
		log.recordCreated({ noteId: 'n1', title: 'Old' });
		const subscriber = vi.fn();
		log.onActivityChange(subscriber);
		log.retitleActivity({ noteId: 'n1', title: 'New' });
		log.retitleActivity({ noteId: 'missing', title: 'x' });
		expect(log.listActivity().map((e) => [e.type, e.title])).toEqual([
			['note_created', 'New'],
			['note_left', 'Old']
		]);
		expect(subscriber).toHaveBeenCalledTimes(2);
	});

	it('retitles many notes in one read and one write, as one retitle of each would', () => {
		log.recordCreated({ noteId: 'n1', title: 'One' });
		log.recordLeft({ noteId: 'n2', title: 'Two' });
		clock += MIN;
		log.recordCreated({ noteId: 'n2', title: 'Two' });
		log.recordCreated({ noteId: 'n3', title: 'Three' });
		const subscriber = vi.fn();
		log.onActivityChange(subscriber);
		const notes = [
			{ noteId: 'n1', title: 'One, renamed' },
			{ noteId: 'n2', title: '  ' },
			...Array.from({ length: 5000 }, (_, n) => ({ noteId: `unlogged-${n}`, title: 'x' }))
		];
		log.retitleActivities(notes);
		const titles = log.listActivity().map((e) => `${e.noteId} ${e.type}: ${e.title}`);
		expect(titles.sort()).toEqual([
			'n1 note_created: One, renamed',
			'n2 note_created: Untitled',
			'n2 note_left: Two',
			'n3 note_created: Three'
		]);
		expect(subscriber).toHaveBeenCalledTimes(1);
	});

	it('remove deletes the entry and writes only when one was removed', () => {
		log.recordCreated({ noteId: 'n1', title: 'a' });
		log.recordCreated({ noteId: 'n2', title: 'b' });
		const subscriber = vi.fn();
		log.onActivityChange(subscriber);
		log.removeActivity('nope');
		expect(subscriber).not.toHaveBeenCalled();
		log.removeActivity('id-1');
		expect(log.listActivity().map((e) => e.id)).toEqual(['id-2']);
		expect(subscriber).toHaveBeenCalledTimes(1);
	});
});

describe('reading a damaged log', () => {
	it.each([
		['not JSON', '{"type": note_created'],
		['an object', JSON.stringify({ entries: [] })],
		['a number', '42'],
		['null', 'null']
	])('a stored value that is %s reads as empty and is replaced on write', (_, raw) => {
		storage.items.set(ACTIVITY_KEY, raw);
		expect(log.listActivity()).toEqual([]);
		log.recordCreated({ noteId: 'n1', title: 'a' });
		expect(stored()).toEqual([expect.objectContaining({ id: 'id-1' })]);
	});

	it('drops invalid elements, keeps the valid ones, and stores only valid ones next', () => {
		const good = entry({ id: 'good', lastAt: iso(T0 - MIN) });
		const noActor = entry({ id: 'no-actor', lastAt: iso(T0 - 2 * MIN) }) as Partial<ActivityEntry>;
		delete noActor.actorId;
		delete noActor.actorName;
		const bad: unknown[] = [
			null,
			'note_created',
			7,
			[good],
			{ ...good, id: 'wrong-type', type: 'note_renamed' },
			{ ...good, id: 'remote', type: 'remote_edit' },
			{ ...good, id: 5 },
			{ ...good, id: 'num-note', noteId: 12 },
			{ ...good, id: 'null-title', title: null },
			{ ...good, id: 'date-created', createdAt: {} },
			{ ...good, id: 'no-last', lastAt: undefined }
		];
		seed([...bad.slice(0, 5), good, ...bad.slice(5), noActor]);

		expect(log.listActivity().map((e) => e.id)).toEqual(['good', 'no-actor']);
		log.recordCreated({ noteId: 'n2', title: 'b' });
		expect((stored() as ActivityEntry[]).map((e) => e.id)).toEqual(['id-1', 'good', 'no-actor']);
	});
});

describe('a storage that refuses writes', () => {
	it.each([
		['recordCreated', { noteId: 'n2', title: 'x' }],
		['recordJoined', { noteId: 'n2', title: 'x' }],
		['recordLeft', { noteId: 'n2', title: 'x' }],
		['recordDeleted', { noteId: 'n2', title: 'x', content: 'text' }],
		['recordEdited', { noteId: 'n2', title: 'x' }],
		['recordEdited', { noteId: 'n1', title: 'merge target' }]
	] as const)('%s(%j) throws to its caller and leaves the log as it was', (writer, note) => {
		log.recordEdited({ noteId: 'n1', title: 'Draft' });
		const before = storage.getItem(ACTIVITY_KEY);
		const subscriber = vi.fn();
		log.onActivityChange(subscriber);
		storage.full = true;
		clock += MIN;

		expect(() => log[writer](note)).toThrow(/quota/);

		expect(storage.getItem(ACTIVITY_KEY)).toBe(before);
		expect(subscriber).not.toHaveBeenCalled();
		storage.full = false;
		expect(log.listActivity()).toEqual([
			expect.objectContaining({ id: 'id-1', title: 'Draft', lastAt: iso(T0) })
		]);
	});
});

describe('without local storage', () => {
	it('logs nothing and reads as empty', () => {
		const bare = createActivityLog({ storage: null, now: () => clock });
		bare.recordCreated({ noteId: 'n1', title: 'a' });
		bare.recordEdited({ noteId: 'n1', title: 'a' });
		expect(bare.listActivity()).toEqual([]);
	});
});
