// The note index over real Y documents, with a hand-moved clock and counted ids so every
// timestamp and key is exact. A second index stands in for another device where merging matters.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import {
	INDEX_STORE_NAME,
	createNoteIndex,
	randomUuid,
	type NoteIndex,
	type NoteIndexOptions
} from '$lib/notes/note-index';
import { isNoteId } from '$lib/notes';
import { welcomeNoteId } from '$lib/welcome/welcome-id';
import { noteIdOf } from './note-ids';

const T0 = Date.UTC(2025, 4, 2, 8, 30, 0, 5);
const SEC = 1_000;
const iso = (ms: number): string => new Date(ms).toISOString();

let clock: number;
let ids: number;
let index: NoteIndex;

function makeIndex(extra: NoteIndexOptions = {}, prefix = 'id'): NoteIndex {
	return createNoteIndex({
		now: () => new Date(clock),
		newId: () => noteIdOf(`${prefix}-${++ids}`),
		...extra
	});
}

beforeEach(() => {
	clock = T0;
	ids = 0;
	index = makeIndex();
});

afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

/** Counts the document updates one action produces. */
function updatesOf(target: NoteIndex, action: () => void): number {
	let count = 0;
	const doc = target.indexDocument();
	const listener = (): void => {
		count++;
	};
	doc.on('update', listener);
	action();
	doc.off('update', listener);
	return count;
}

function sync(a: NoteIndex, b: NoteIndex): void {
	const da = a.indexDocument();
	const db = b.indexDocument();
	Y.applyUpdate(db, Y.encodeStateAsUpdate(da, Y.encodeStateVector(db)));
	Y.applyUpdate(da, Y.encodeStateAsUpdate(db, Y.encodeStateVector(da)));
}

async function settled(promise: Promise<void>): Promise<boolean> {
	let done = false;
	void promise.then(() => (done = true));
	for (let i = 0; i < 5; i++) await Promise.resolve();
	return done;
}

describe('the document', () => {
	it('has the five maps, and times of 24 characters in UTC', () => {
		const id = index.createNote();
		const doc = index.indexDocument();
		expect([...doc.share.keys()].sort()).toEqual(
			['expanded', 'folders', 'notes', 'pinned', 'placements'].sort()
		);
		expect(doc.getMap('notes').get(id)).toEqual({
			id,
			title: 'Untitled',
			createdAt: '2025-05-02T08:30:00.005Z',
			updatedAt: '2025-05-02T08:30:00.005Z'
		});
	});

	it('makes version 4 UUIDs when no id source is given', () => {
		const real = createNoteIndex();
		const id = real.createNoteRecord();
		expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		expect(real.createFolder('x')).not.toBe(id);
	});

	it('hands out copies: changing a listed record changes nothing stored', () => {
		const id = index.createNote();
		const folder = index.createFolder('A');
		index.addToFolder(id, folder);
		index.listNotes()[0].title = 'changed';
		index.getNote(id)!.pinned = true;
		index.listFolders()[0].name = 'changed';
		index.listPlacements()[0].folderId = 'changed';
		expect(index.getNote(id)).toMatchObject({ title: 'Untitled', pinned: false });
		expect(index.listFolders()[0].name).toBe('A');
		expect(index.listPlacements()[0].folderId).toBe(folder);
	});
});

describe('note writes', () => {
	it('putNote stores the record exactly as given, role included', () => {
		const record = {
			id: noteIdOf('shared-1'),
			title: 'Theirs',
			createdAt: iso(T0 - 9 * SEC),
			updatedAt: iso(T0 - 5 * SEC),
			role: 'viewer' as const
		};
		index.putNote(record);
		expect(index.getNote(noteIdOf('shared-1'))).toEqual({ ...record, pinned: false });
	});

	it('setNoteTitle changes the title only; updateNote always sets updatedAt', () => {
		const id = index.createNote();
		clock += SEC;
		index.setNoteTitle(id, 'Plan');
		expect(index.getNote(id)).toMatchObject({ title: 'Plan', updatedAt: iso(T0) });
		expect(updatesOf(index, () => index.setNoteTitle(id, 'Plan'))).toBe(0);

		clock += SEC;
		index.updateNote(id, { title: 'Plan', updatedAt: '1999-01-01T00:00:00.000Z' });
		expect(index.getNote(id)).toMatchObject({
			title: 'Plan',
			createdAt: iso(T0),
			updatedAt: iso(T0 + 2 * SEC)
		});
		clock += SEC;
		index.updateNote(id);
		expect(index.getNote(id)!.updatedAt).toBe(iso(T0 + 3 * SEC));
	});

	it.each([
		['setNoteTitle', (i: NoteIndex) => i.setNoteTitle('nope', 'x')],
		['updateNote', (i: NoteIndex) => i.updateNote('nope', { title: 'x' })],
		['setNotePinned', (i: NoteIndex) => i.setNotePinned('nope', true)],
		['deleteNote', (i: NoteIndex) => i.deleteNote('nope')],
		['addToFolder', (i: NoteIndex) => i.addToFolder('nope', 'nowhere')],
		['moveNote', (i: NoteIndex) => i.moveNote('nope', null, null)],
		['renameFolder', (i: NoteIndex) => i.renameFolder('nope', 'x')],
		['deleteFolder', (i: NoteIndex) => i.deleteFolder('nope')],
		['setFolderPinned', (i: NoteIndex) => i.setFolderPinned('nope', true)],
		['setFolderExpanded', (i: NoteIndex) => i.setFolderExpanded('nope', true)]
	])('%s on a missing id writes nothing', (_name, action) => {
		index.createNote();
		expect(updatesOf(index, () => action(index))).toBe(0);
		expect(index.getNote('nope')).toBeUndefined();
	});

	it('deleteNote removes the note, its pin and its placements in all folders, in one update', () => {
		const id = index.createNote();
		const other = index.createNote();
		const folderIds = ['A', 'B', 'C'].map((name) => index.createFolder(name));
		for (const f of folderIds) index.addToFolder(id, f);
		index.addToFolder(other, folderIds[0]);
		index.setNotePinned(id, true);

		expect(updatesOf(index, () => index.deleteNote(id))).toBe(1);
		expect(index.getNote(id)).toBeUndefined();
		expect(index.indexDocument().getMap('pinned').has(id)).toBe(false);
		expect(index.listPlacements().map((p) => p.noteId)).toEqual([other]);
	});
});

describe('pins and the order of listNotes', () => {
	// Each note: [id, updatedAt offset in seconds, pinned]; expected: ids in list order.
	it.each([
		{
			name: 'newest first when nothing is pinned',
			notes: [
				['a', 1, false],
				['b', 3, false],
				['c', 2, false]
			] as const,
			order: ['b', 'c', 'a']
		},
		{
			name: 'a pinned note before every unpinned one, however old',
			notes: [
				['old', -100, true],
				['new', 50, false],
				['mid', 10, false]
			] as const,
			order: ['old', 'new', 'mid']
		},
		{
			name: 'pinned ones among themselves newest first',
			notes: [
				['p1', 1, true],
				['u', 9, false],
				['p2', 2, true]
			] as const,
			order: ['p2', 'p1', 'u']
		},
		{
			name: 'equal times keep the map order',
			notes: [
				['x', 5, false],
				['y', 5, false],
				['z', 5, false]
			] as const,
			order: ['x', 'y', 'z']
		}
	])('$name', ({ notes, order }) => {
		for (const [label, offset, pin] of notes) {
			const at = iso(T0 + offset * SEC);
			index.putNote({ id: noteIdOf(label), title: label, createdAt: at, updatedAt: at });
			index.setNotePinned(noteIdOf(label), pin);
		}
		expect(index.listNotes().map((n) => n.title)).toEqual(order);
		expect(index.listNotes().map((n) => n.pinned)).toEqual(
			order.map((id) => notes.find((n) => n[0] === id)![2])
		);
	});

	it('updateNote with the same title moves a note to the front; setNoteTitle does not', () => {
		const first = index.createNote();
		clock += SEC;
		const second = index.createNote();
		clock += SEC;
		index.setNoteTitle(first, 'Renamed');
		expect(index.listNotes().map((n) => n.id)).toEqual([second, first]);
		index.updateNote(first, { title: 'Renamed' });
		expect(index.listNotes().map((n) => n.id)).toEqual([first, second]);
	});

	it('pins leave updatedAt alone and are cleared by deleting the key', () => {
		const id = index.createNote();
		clock += SEC;
		index.setNotePinned(id, true);
		expect(index.getNote(id)).toMatchObject({ pinned: true, updatedAt: iso(T0) });
		index.setNotePinned(id, false);
		expect(index.indexDocument().getMap('pinned').has(id)).toBe(false);
		// Only the exact value true counts as pinned.
		index.indexDocument().getMap('pinned').set(id, 'yes');
		expect(index.getNote(id)!.pinned).toBe(false);
	});
});

describe('folders', () => {
	it.each([
		['  Work  ', 'Work'],
		['', 'New folder'],
		['   ', 'New folder']
	])('createFolder(%j) stores the name %j', (name, stored) => {
		const id = index.createFolder(name);
		expect(index.listFolders()).toEqual([
			{ id, name: stored, parentId: null, createdAt: iso(T0), updatedAt: iso(T0), pinned: false }
		]);
	});

	it('a new folder under a missing parent is made at the top level', () => {
		const id = index.createFolder('A', 'missing');
		expect(index.listFolders()[0]).toMatchObject({ id, parentId: null });
		const child = index.createFolder('B', id);
		expect(index.listFolders()[1]).toMatchObject({ id: child, parentId: id });
	});

	it.each([
		['a blank name', '  ', 'Work', false],
		['the current name', ' Work ', 'Work', false],
		['a new name', ' Home ', 'Home', true]
	])('renameFolder to %s', (_case, name, expected, written) => {
		const id = index.createFolder('Work');
		clock += SEC;
		expect(updatesOf(index, () => index.renameFolder(id, name))).toBe(written ? 1 : 0);
		expect(index.listFolders()[0]).toMatchObject({
			name: expected,
			updatedAt: iso(written ? T0 + SEC : T0)
		});
	});

	// Tree: root > child > grandchild, and a separate folder "other".
	function tree(i: NoteIndex): Record<string, string> {
		const root = i.createFolder('root');
		const child = i.createFolder('child', root);
		const grandchild = i.createFolder('grandchild', child);
		const other = i.createFolder('other');
		return { root, child, grandchild, other };
	}

	it.each([
		{ move: 'root', to: 'root', result: false, parent: null },
		{ move: 'root', to: 'child', result: false, parent: null },
		{ move: 'root', to: 'grandchild', result: false, parent: null },
		{ move: 'root', to: 'missing', result: false, parent: null },
		{ move: 'missing', to: null, result: false, parent: undefined },
		{ move: 'grandchild', to: 'child', result: true, parent: 'child' },
		{ move: 'grandchild', to: null, result: true, parent: null },
		{ move: 'root', to: 'other', result: true, parent: 'other' },
		{ move: 'grandchild', to: 'root', result: true, parent: 'root' }
	])('moveFolder $move into $to returns $result', ({ move, to, result, parent }) => {
		const f = tree(index);
		const id = f[move] ?? move;
		const before = index.listFolders().find((x) => x.id === id);
		clock += SEC;
		const target = to === null ? null : (f[to] ?? to);
		const changes =
			before !== undefined &&
			parent !== undefined &&
			before.parentId !== (parent === null ? null : f[parent]);
		expect(updatesOf(index, () => expect(index.moveFolder(id, target)).toBe(result))).toBe(
			changes ? 1 : 0
		);
		const after = index.listFolders().find((x) => x.id === id);
		if (parent === undefined) return expect(after).toBeUndefined();
		expect(after).toMatchObject({
			parentId: parent === null ? null : f[parent],
			updatedAt: iso(changes ? T0 + SEC : T0)
		});
	});

	it('moveFolder allows a move when the stored parents already form a cycle above the target', () => {
		const folders = index.indexDocument().getMap('folders');
		const at = iso(T0);
		// x and y point at each other (another device's concurrent moves); m is elsewhere.
		folders.set('x', { id: 'x', name: 'x', parentId: 'y', createdAt: at, updatedAt: at });
		folders.set('y', { id: 'y', name: 'y', parentId: 'x', createdAt: at, updatedAt: at });
		folders.set('m', { id: 'm', name: 'm', parentId: null, createdAt: at, updatedAt: at });
		expect(index.moveFolder('m', 'x')).toBe(true);
		expect(index.moveFolder('x', 'm')).toBe(false);
	});

	it('deleteFolder lifts children, drops its placements, pin and flag, in one update', () => {
		const top = index.createFolder('top');
		const gone = index.createFolder('gone', top);
		const sub = index.createFolder('sub', gone);
		const subsub = index.createFolder('subsub', sub);
		const elsewhere = index.createFolder('elsewhere');
		const onlyHere = index.createNote();
		const alsoElsewhere = index.createNote();
		index.addToFolder(onlyHere, gone);
		index.addToFolder(alsoElsewhere, gone);
		index.addToFolder(alsoElsewhere, elsewhere);
		index.setFolderPinned(gone, true);
		index.setFolderExpanded(gone, true);
		index.setFolderExpanded(sub, true);
		clock += SEC;

		expect(updatesOf(index, () => index.deleteFolder(gone))).toBe(1);

		const byId = new Map(index.listFolders().map((f) => [f.id, f]));
		expect(byId.has(gone)).toBe(false);
		expect(byId.get(sub)).toMatchObject({ parentId: top, updatedAt: iso(T0 + SEC) });
		expect(byId.get(subsub)).toMatchObject({ parentId: sub, updatedAt: iso(T0) });
		expect(index.listPlacements()).toEqual([
			{ noteId: alsoElsewhere, folderId: elsewhere, addedAt: iso(T0) }
		]);
		expect(
			index
				.listNotes()
				.map((n) => n.id)
				.sort()
		).toEqual([onlyHere, alsoElsewhere].sort());
		expect(index.indexDocument().getMap('pinned').has(gone)).toBe(false);
		expect(index.indexDocument().getMap('expanded').has(gone)).toBe(false);
		expect(index.expandedFolderIds()).toEqual([sub]);
	});

	it('deleting a top-level folder moves its children to the top level', () => {
		const gone = index.createFolder('gone');
		const child = index.createFolder('child', gone);
		index.deleteFolder(gone);
		expect(index.listFolders()).toMatchObject([{ id: child, parentId: null }]);
	});

	it('expandedFolderIds lists truthy flags of existing folders only; pins and flags keep updatedAt', () => {
		const a = index.createFolder('a');
		const b = index.createFolder('b');
		clock += SEC;
		index.setFolderExpanded(a, true);
		index.setFolderPinned(a, true);
		const expanded = index.indexDocument().getMap('expanded');
		expanded.set(b, 1);
		expanded.set('deleted-elsewhere', true);
		expect(index.expandedFolderIds()).toEqual([a, b]);
		expect(index.listFolders()[0]).toMatchObject({ pinned: true, updatedAt: iso(T0) });
		index.setFolderExpanded(b, false);
		index.setFolderPinned(a, false);
		expect(expanded.has(b)).toBe(false);
		expect(index.listFolders()[0].pinned).toBe(false);
	});
});

describe('placements', () => {
	let note: string;
	let a: string;
	let b: string;

	beforeEach(() => {
		note = index.createNote();
		a = index.createFolder('A');
		b = index.createFolder('B');
	});

	const keys = (): string[] => [...index.indexDocument().getMap('placements').keys()].sort();

	it('a note may sit in several folders, keyed by note id and folder id', () => {
		index.addToFolder(note, a);
		clock += SEC;
		index.addToFolder(note, b);
		clock += SEC;
		index.addToFolder(note, a);
		expect(keys()).toEqual([`${note}/${a}`, `${note}/${b}`].sort());
		expect(index.listPlacements()).toEqual([
			{ noteId: note, folderId: a, addedAt: iso(T0) },
			{ noteId: note, folderId: b, addedAt: iso(T0 + SEC) }
		]);
		index.removeFromFolder(note, a);
		expect(keys()).toEqual([`${note}/${b}`]);
		expect(index.getNote(note)!.updatedAt).toBe(iso(T0));
	});

	it('createNoteRecord places the note in an existing folder, at the top level otherwise', () => {
		const placed = index.createNoteRecord(a);
		const loose = index.createNoteRecord('missing');
		expect(index.listPlacements()).toEqual([{ noteId: placed, folderId: a, addedAt: iso(T0) }]);
		expect(index.getNote(loose)).toMatchObject({ title: 'Untitled' });
	});

	it('createNoteRecord with a folder is one update', () => {
		expect(updatesOf(index, () => index.createNoteRecord(a))).toBe(1);
	});

	// Placements before the move (folder letters), then the move, then the placements after.
	it.each([
		{ name: 'between folders', before: ['A'], from: 'A', to: 'B', after: ['B'], fresh: ['B'] },
		{
			name: 'same source and target',
			before: ['A'],
			from: 'A',
			to: 'A',
			after: ['A'],
			fresh: ['A']
		},
		{ name: 'to the top level', before: ['A', 'B'], from: 'A', to: null, after: ['B'], fresh: [] },
		{
			name: 'into a missing folder',
			before: ['A'],
			from: 'A',
			to: 'missing',
			after: ['A'],
			fresh: []
		},
		{ name: 'both null', before: ['A'], from: null, to: null, after: ['A'], fresh: [] },
		{ name: 'from the top level', before: [], from: null, to: 'A', after: ['A'], fresh: ['A'] },
		{
			name: 'into a folder it is already in',
			before: ['A', 'B'],
			from: 'A',
			to: 'B',
			after: ['B'],
			fresh: []
		}
	])('moveNote $name', ({ before, from, to, after, fresh }) => {
		const letter = (x: string | null): string | null =>
			x === null ? null : (({ A: a, B: b } as Record<string, string>)[x] ?? x);
		for (const f of before) index.addToFolder(note, letter(f)!);
		clock += SEC;
		const updates = updatesOf(index, () => index.moveNote(note, letter(from), letter(to)));
		expect(updates).toBeLessThanOrEqual(1);
		expect(
			index
				.listPlacements()
				.map((p) => p.folderId)
				.sort()
		).toEqual(after.map((f) => letter(f)).sort());
		for (const p of index.listPlacements()) {
			const isFresh = fresh.some((f) => letter(f) === p.folderId);
			expect(p.addedAt).toBe(iso(isFresh ? T0 + SEC : T0));
		}
		expect(index.getNote(note)!.updatedAt).toBe(iso(T0));
	});
});

describe('two devices', () => {
	it('a second client sees whole records, and concurrent writes of one key never blend', () => {
		const other = makeIndex({}, 'dev2');
		const folder = index.createFolder('Work');
		const target = index.createFolder('Archive');
		sync(index, other);
		expect(other.listFolders()).toEqual(index.listFolders());

		// Device 1 renames while device 2 moves the same folder, before they hear of each other.
		clock += SEC;
		index.renameFolder(folder, 'Job');
		clock += SEC;
		expect(other.moveFolder(folder, target)).toBe(true);
		sync(index, other);

		const mine = index.listFolders().find((f) => f.id === folder);
		const theirs = other.listFolders().find((f) => f.id === folder);
		expect(mine).toEqual(theirs);
		const renamed = { name: 'Job', parentId: null, updatedAt: iso(T0 + SEC) };
		const moved = { name: 'Work', parentId: target, updatedAt: iso(T0 + 2 * SEC) };
		expect([renamed, moved]).toContainEqual({
			name: mine!.name,
			parentId: mine!.parentId,
			updatedAt: mine!.updatedAt
		});
	});

	it('a title change travels as one whole record', () => {
		const id = index.createNote();
		const other = makeIndex({}, 'dev2');
		sync(index, other);
		const received: unknown[] = [];
		other
			.indexDocument()
			.getMap('notes')
			.observe((event) => {
				for (const key of event.keysChanged) received.push(other.getNote(key));
			});
		let update: Uint8Array | undefined;
		index.indexDocument().once('update', (u: Uint8Array) => (update = u));
		index.setNoteTitle(id, 'Groceries');
		Y.applyUpdate(other.indexDocument(), update!);
		expect(received).toEqual([
			{ id, title: 'Groceries', createdAt: iso(T0), updatedAt: iso(T0), pinned: false }
		]);
	});

	it('onIndexChange fires for local writes and remote updates until removed', () => {
		const other = makeIndex({}, 'dev2');
		const calls = vi.fn();
		const stop = index.onIndexChange(calls);
		index.createNote();
		other.createNote();
		sync(index, other);
		expect(calls).toHaveBeenCalledTimes(2);
		stop();
		index.createNote();
		expect(calls).toHaveBeenCalledTimes(2);
	});
});

describe('createNote', () => {
	it('adds an Untitled record and one note_created entry with its id', () => {
		const recordCreated = vi.fn();
		const i = makeIndex({ recordCreated });
		const folder = i.createFolder('A');
		const id = i.createNote(folder);
		expect(i.getNote(id)).toEqual({
			id,
			title: 'Untitled',
			createdAt: iso(T0),
			updatedAt: iso(T0),
			pinned: false
		});
		expect(i.listPlacements()).toEqual([{ noteId: id, folderId: folder, addedAt: iso(T0) }]);
		expect(recordCreated.mock.calls).toEqual([[{ noteId: id, title: 'Untitled' }]]);
	});

	it('still makes the note when the activity log cannot be written', () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const full = new DOMException('quota exceeded', 'QuotaExceededError');
		const i = makeIndex({
			recordCreated: () => {
				throw full;
			}
		});
		const id = i.createNote();
		expect(i.getNote(id)?.title).toBe('Untitled');
		expect(error).toHaveBeenCalledTimes(1);
		expect(error.mock.calls[0]).toContain(full);
	});
});

describe('indexReady and the first index sync', () => {
	function deferredStore(stored: Uint8Array) {
		let load!: () => void;
		const opened: string[] = [];
		const open = (name: string, doc: Y.Doc) => {
			opened.push(name);
			const whenSynced = new Promise<void>((resolve) => {
				load = () => {
					Y.applyUpdate(doc, stored);
					resolve();
				};
			});
			return { whenSynced, destroy: async () => {} };
		};
		return { open, opened, load: () => load() };
	}

	it('resolves when the store has loaded; earlier writes merge with the stored state', async () => {
		const earlier = makeIndex({}, 'before');
		const storedId = earlier.createNote();
		const store = deferredStore(Y.encodeStateAsUpdate(earlier.indexDocument()));

		const i = makeIndex({ openPersistence: store.open });
		expect(store.opened).toEqual([INDEX_STORE_NAME]);
		const fresh = i.createNote();
		expect(i.listNotes().map((n) => n.id)).toEqual([fresh]);
		expect(await settled(i.indexReady())).toBe(false);

		store.load();
		expect(await settled(i.indexReady())).toBe(true);
		expect(
			i
				.listNotes()
				.map((n) => n.id)
				.sort()
		).toEqual([fresh, storedId].sort());
	});

	// A store that fails, throws or never answers must not hold every waiter of indexReady (the
	// note tree shows "Loading notes…" until then) for good.
	it.each([
		[
			'its load fails',
			() => ({ whenSynced: Promise.reject(new Error('aborted')), destroy: async () => {} })
		],
		[
			'it cannot be opened',
			() => {
				throw new Error('no database');
			}
		]
	])(
		'resolves and logs when the store fails (%s); the index keeps working in memory',
		async (_case, open) => {
			const error = vi.spyOn(console, 'error').mockImplementation(() => {});
			const i = makeIndex({ openPersistence: open });
			const id = i.createNote();
			expect(await settled(i.indexReady())).toBe(true);
			expect(error).toHaveBeenCalledTimes(1);
			expect(i.getNote(id)).toBeDefined();
		}
	);

	it('goes on without a store that never answers, and merges its load when it comes late', async () => {
		vi.useFakeTimers();
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		const earlier = makeIndex({}, 'before');
		const storedId = earlier.createNote();
		const store = deferredStore(Y.encodeStateAsUpdate(earlier.indexDocument()));
		const i = makeIndex({ openPersistence: store.open, loadLimitMs: 5_000 });
		let changes = 0;
		i.onIndexChange(() => changes++);

		await vi.advanceTimersByTimeAsync(4_999);
		expect(await settled(i.indexReady())).toBe(false);
		expect(error).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		expect(await settled(i.indexReady())).toBe(true);
		expect(error).toHaveBeenCalledTimes(1);

		store.load();
		expect(i.getNote(storedId)).toBeDefined();
		expect(changes).toBe(1);
	});

	it('waitForFirstIndexSync ends at the limit when no sync comes, and never rejects', async () => {
		vi.useFakeTimers();
		const waits = [index.waitForFirstIndexSync(), index.waitForFirstIndexSync(100)];
		await vi.advanceTimersByTimeAsync(99);
		expect(await settled(waits[1])).toBe(false);
		await vi.advanceTimersByTimeAsync(1);
		expect(await settled(waits[1])).toBe(true);
		await vi.advanceTimersByTimeAsync(3_899);
		expect(await settled(waits[0])).toBe(false);
		await vi.advanceTimersByTimeAsync(1);
		expect(await settled(waits[0])).toBe(true);
	});

	it('waitForFirstIndexSync ends on markIndexSynced, and at once for every later call', async () => {
		vi.useFakeTimers();
		const waiting = index.waitForFirstIndexSync();
		expect(await settled(waiting)).toBe(false);
		index.markIndexSynced();
		expect(await settled(waiting)).toBe(true);
		index.markIndexSynced();
		expect(await settled(index.waitForFirstIndexSync())).toBe(true);
		expect(vi.getTimerCount()).toBe(0);
	});
});

describe('note ids', () => {
	const good = 'f00dbabe-0000-4000-8000-000000000001';
	it.each([
		['a line break and a second id', `${good}\nid: ${noteIdOf('victim')}`],
		['upper-case hexadecimal', good.toUpperCase()],
		['no hyphens', good.replaceAll('-', '')],
		['a path', '../../index'],
		['a trailing blank', `${good} `],
		['the empty text', '']
	])('a record keyed with %s from another device is ignored', (_, crafted) => {
		expect(isNoteId(crafted)).toBe(false);
		// What a peer's index could hold, arriving as an update of the document.
		const peer = new Y.Doc();
		const at = iso(T0);
		peer
			.getMap('notes')
			.set(crafted, { id: crafted, title: 'Crafted', createdAt: at, updatedAt: at });
		peer.getMap('notes').set(good, { id: good, title: 'Fine', createdAt: at, updatedAt: at });
		Y.applyUpdate(index.indexDocument(), Y.encodeStateAsUpdate(peer));
		expect(index.listNotes().map((n) => n.id)).toEqual([good]);
		expect(index.getNote(crafted)).toBeUndefined();
		index.setNoteTitle(crafted, 'Renamed');
		index.updateNote(crafted, { title: 'Renamed' });
		index.setNotePinned(crafted, true);
		expect(index.indexDocument().getMap('pinned').has(crafted)).toBe(false);
		// Nor is such a record put by this client (a share named so by the relay).
		index.putNote({ id: crafted, title: 'Joined', createdAt: at, updatedAt: at });
		expect(index.indexDocument().getMap('notes').get(crafted)).toMatchObject({ title: 'Crafted' });
	});

	it('a record that names another note than its key is ignored', () => {
		const peer = new Y.Doc();
		const at = iso(T0);
		const key = noteIdOf('key');
		peer
			.getMap('notes')
			.set(key, { id: noteIdOf('other'), title: 'Forged', createdAt: at, updatedAt: at });
		Y.applyUpdate(index.indexDocument(), Y.encodeStateAsUpdate(peer));
		expect(index.listNotes()).toEqual([]);
		expect(index.getNote(key)).toBeUndefined();
	});

	it('takes the ids it makes, the fixed ones among them', () => {
		const made = index.createNote();
		expect(isNoteId(made)).toBe(true);
		expect(isNoteId(createNoteIndex().createNote())).toBe(true);
		expect(isNoteId(randomUuid())).toBe(true);
		expect(isNoteId(welcomeNoteId)).toBe(true);
	});
});
