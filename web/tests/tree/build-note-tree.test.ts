// The tree built from the index's lists, on small hand-made lists: each case names its notes and
// folders by letters and times by minutes, and reads the result back as nested names.
import { describe, expect, it } from 'vitest';
import type { ListedFolder, ListedNote, Placement } from '$lib/notes';
import {
	buildNoteTree,
	createNoteTreeBuilder,
	folderAndDescendants,
	moveEntries,
	rowLimits,
	type NoteTreeData,
	type TreeItem
} from '$lib/tree';
import { compareNotes } from '../../src/lib/tree/build-note-tree';

const at = (minute: number): string => new Date(Date.UTC(2025, 0, 1, 12, minute)).toISOString();

interface F {
	id: string;
	name?: string;
	parent?: string;
	t?: number;
	pinned?: boolean;
}
interface N {
	id: string;
	t?: number;
	pinned?: boolean;
	role?: 'editor' | 'viewer';
}

const folder = ({ id, name = id, parent, t = 0, pinned = false }: F): ListedFolder => ({
	id,
	name,
	parentId: parent ?? null,
	createdAt: at(0),
	updatedAt: at(t),
	pinned
});
const note = ({ id, t = 0, pinned = false, role }: N): ListedNote => ({
	id,
	title: id,
	createdAt: at(0),
	updatedAt: at(t),
	pinned,
	...(role ? { role } : {})
});
const placed = (noteId: string, folderId: string): Placement => ({
	noteId,
	folderId,
	addedAt: at(0)
});

/** Items as text: a folder is "name[children]", a note its id. */
function shape(items: TreeItem[]): string {
	return items
		.map((i) => (i.kind === 'folder' ? `${i.node.folder.name}[${shape(i.node.items)}]` : i.note.id))
		.join(' ');
}

function build(folders: F[], notes: N[], placements: [string, string][] = []): NoteTreeData {
	return buildNoteTree(
		notes.map(note),
		folders.map(folder),
		placements.map(([n, f]) => placed(n, f))
	);
}

describe('buildNoteTree', () => {
	const cases: {
		name: string;
		folders: F[];
		notes: N[];
		placements?: [string, string][];
		items: string;
		shared?: string;
	}[] = [
		{ name: 'nothing at all', folders: [], notes: [], items: '' },
		{
			name: 'notes by update time, newest first; pinned before all',
			folders: [],
			notes: [
				{ id: 'a', t: 1 },
				{ id: 'b', t: 3 },
				{ id: 'c', t: 2 },
				{ id: 'old', pinned: true }
			],
			items: 'old b c a'
		},
		{
			name: 'empty folders by activity, then name for equal times; notes after at equal times',
			folders: [{ id: 'b' }, { id: 'A' }, { id: 'c', t: 5 }],
			notes: [{ id: 'n' }],
			items: 'c[] A[] b[] n'
		},
		{
			name: 'names ignore case and accents; equal names keep their input order',
			folders: [
				{ id: '1', name: 'éclair' },
				{ id: '2', name: 'Eclair' },
				{ id: '3', name: 'apple' },
				{ id: '4', name: 'ECLAIR' }
			],
			notes: [],
			items: 'apple[] éclair[] Eclair[] ECLAIR[]'
		},
		{
			name: 'a pinned folder stands before newer items; activity rises through the ancestors',
			folders: [
				{ id: 'top' },
				{ id: 'mid', parent: 'top' },
				{ id: 'deep', parent: 'mid' },
				{ id: 'pin', pinned: true },
				{ id: 'quiet', t: 5 }
			],
			notes: [
				{ id: 'edited', t: 9 },
				{ id: 'loose', t: 7 }
			],
			placements: [['edited', 'deep']],
			items: 'pin[] top[mid[deep[edited]]] loose quiet[]'
		},
		{
			name: 'a note in two folders shows in both; a placement in a missing folder is ignored',
			folders: [{ id: 'x' }, { id: 'y' }],
			notes: [{ id: 'both' }, { id: 'lost' }],
			placements: [
				['both', 'x'],
				['both', 'y'],
				['lost', 'gone'],
				['ghost', 'x']
			],
			items: 'x[both] y[both] lost'
		},
		{
			name: 'two folders that are each other’s parent both stand at the top, and so does a child of the loop',
			folders: [
				{ id: 'A', parent: 'B' },
				{ id: 'B', parent: 'A' },
				{ id: 'C', parent: 'A' },
				{ id: 'S', parent: 'S' }
			],
			notes: [],
			items: 'A[] B[] C[] S[]'
		},
		{
			name: 'a folder whose parent is gone stands at the top, and so does everything below it',
			folders: [
				{ id: 'orphan', parent: 'deleted' },
				{ id: 'kid', parent: 'orphan' },
				{ id: 'sound' },
				{ id: 'leaf', parent: 'sound' }
			],
			notes: [],
			items: 'kid[] orphan[] sound[leaf[]]'
		},
		{
			name: 'shared notes outside folders go apart; a shared note in a folder shows only there',
			folders: [{ id: 'f' }],
			notes: [
				{ id: 'mine' },
				{ id: 's1', role: 'viewer', t: 1 },
				{ id: 's2', role: 'editor', t: 2 },
				{ id: 'filed', role: 'editor' }
			],
			placements: [['filed', 'f']],
			items: 'f[filed] mine',
			shared: 's2 s1'
		}
	];

	it.each(cases)('$name', ({ folders, notes, placements, items, shared = '' }) => {
		const tree = build(folders, notes, placements);
		expect(shape(tree.items)).toBe(items);
		expect(tree.shared.map((n) => n.id).join(' ')).toBe(shared);
		// The separate lists agree with the mixed one.
		expect(tree.folders.length + tree.notes.length).toBe(tree.items.length);
	});

	it('keeps folders and notes apart in name and note order, and a folder’s activity is its newest content', () => {
		const tree = build(
			[
				{ id: 'b', t: 1 },
				{ id: 'a', t: 2 },
				{ id: 'sub', parent: 'a', t: 3 }
			],
			[
				{ id: 'n1', t: 4 },
				{ id: 'n2', t: 6, pinned: true },
				{ id: 'n3', t: 8 }
			],
			[
				['n1', 'sub'],
				['n2', 'a'],
				['n3', 'a']
			]
		);
		expect(tree.folders.map((n) => n.folder.id)).toEqual(['a', 'b']);
		const a = tree.folders[0];
		expect(a.notes.map((n) => n.id)).toEqual(['n2', 'n3']);
		expect(a.activeAt).toBe(at(8));
		expect(a.folders[0].activeAt).toBe(at(4));
		expect(tree.folders[1].activeAt).toBe(at(1));
	});
});

describe('move targets', () => {
	const folders = [
		{ id: 'w', name: 'Work' },
		{ id: 'p', name: 'Plans', parent: 'w' },
		{ id: 'q', name: 'Q1', parent: 'p' },
		{ id: 'a', name: 'Archive' },
		{ id: 'x', name: 'Loop', parent: 'y' },
		{ id: 'y', name: 'Pool', parent: 'x' }
	].map(folder);

	it('lists every folder depth first in name order with its depth', () => {
		const entries = moveEntries(buildNoteTree([], folders, []));
		expect(entries.map((e) => `${e.depth}:${e.folder.name}`)).toEqual([
			'0:Archive',
			'0:Loop',
			'0:Pool',
			'0:Work',
			'1:Plans',
			'2:Q1'
		]);
		expect(moveEntries(buildNoteTree([], [], []))).toEqual([]);
	});

	it.each([
		['w', ['w', 'p', 'q']],
		['q', ['q']],
		['x', ['x', 'y']],
		['missing', ['missing']]
	])('a folder %s cannot go into %j', (id, blocked) => {
		expect([...folderAndDescendants(id, folders)].sort()).toEqual([...blocked].sort());
	});
});

describe('one builder building again', () => {
	it('follows a change of the folders alone: a deleted folder’s notes come to the top', () => {
		const buildNoteTree = createNoteTreeBuilder();
		const notes = [note({ id: 'n1', t: 2 }), note({ id: 'n2', t: 1 })];
		const placements = [placed('n1', 'x'), placed('n2', 'y')];
		const both = [folder({ id: 'x' }), folder({ id: 'y' })];
		expect(shape(buildNoteTree(notes, both, placements).items)).toBe('x[n1] y[n2]');
		expect(shape(buildNoteTree(notes, [both[1]], placements).items)).toBe('n1 y[n2]');
		const renamed = [folder({ id: 'x', name: 'z', t: 3 }), both[1]];
		expect(shape(buildNoteTree(notes, renamed, placements).items)).toBe('z[n1] y[n2]');
		expect(shape(buildNoteTree(notes, both, [placements[0]]).items)).toBe('x[n1] n2 y[]');
	});

	it('keeps the items of unchanged notes and follows changed ones', () => {
		const build = createNoteTreeBuilder();
		const a = note({ id: 'a', t: 1 });
		const b = note({ id: 'b', t: 2 });
		const first = build([b, a], [], []);
		const edited = { ...a, updatedAt: at(5) };
		const second = build([edited, b], [], []);
		expect(shape(second.items)).toBe('a b');
		expect(second.items[1]).toBe(first.items[0]);
		expect(second.items[0]).not.toBe(first.items[1]);
		expect(second.items[0]).toEqual({ kind: 'note', note: edited });
	});
});

describe('one builder over a run of changes', () => {
	function seeded(seed: number): () => number {
		let s = seed >>> 0;
		return () => {
			s = (s * 1664525 + 1013904223) >>> 0;
			return s / 2 ** 32;
		};
	}

	// Lists changed a little at a time, as the index changes them: a record is replaced whole.
	it.each([1, 2, 3])('builds what a fresh build does after every change (seed %i)', (seed) => {
		const random = seeded(seed);
		const int = (n: number): number => Math.floor(random() * n);
		const ids = (prefix: string, n: number): string[] =>
			Array.from({ length: n }, (_, i) => `${prefix}${i}`);
		const folderIds = ids('f', 12);
		let folders = folderIds.map((id, i) =>
			folder({ id, parent: i < 3 ? undefined : folderIds[int(i)], t: int(5) })
		);
		let notes = ids('n', 30).map((id) =>
			note({ id, t: int(9), role: int(8) === 0 ? 'viewer' : undefined })
		);
		let placements = notes
			.filter(() => random() < 0.7)
			.map((n) => placed(n.id, folderIds[int(12)]));
		const changes: (() => void)[] = [
			() => {
				const i = int(folders.length);
				folders = folders.with(i, {
					...folders[i],
					name: `r${int(20)}`,
					updatedAt: at(10 + int(50))
				});
			},
			() => {
				const i = int(folders.length);
				// Missing parents and loops included.
				const parentId = random() < 0.2 ? 'gone' : (folderIds[int(12)] ?? null);
				folders = folders.with(i, { ...folders[i], parentId });
			},
			() => {
				const i = int(folders.length);
				folders = folders.with(i, { ...folders[i], pinned: !folders[i].pinned });
			},
			() => (folders = folders.filter((_, i) => i !== int(folders.length))),
			() => {
				const i = int(notes.length);
				notes = notes.with(i, { ...notes[i], updatedAt: at(10 + int(50)) });
			},
			() => {
				const i = int(notes.length);
				notes = notes.with(i, { ...notes[i], pinned: !notes[i].pinned });
			},
			// A title typed into a note: its record changes, and so does its time.
			() => {
				const i = int(notes.length);
				notes = notes.with(i, { ...notes[i], title: `t${int(20)}`, updatedAt: at(10 + int(50)) });
			},
			() => {
				for (let k = 0; k < 2; k++) {
					const i = int(notes.length);
					notes = notes.with(i, { ...notes[i], updatedAt: at(int(60)) });
				}
			},
			() => {
				const i = int(notes.length);
				const { role, ...rest } = notes[i];
				notes = notes.with(i, role ? rest : { ...rest, role: 'editor' });
			},
			() => (notes = [...notes, note({ id: `m${step}`, t: int(60) })]),
			() => (notes = notes.filter((_, i) => i !== int(notes.length))),
			() => (placements = [...placements, placed(`n${int(30)}`, folderIds[int(12)])]),
			() => (placements = placements.filter((_, i) => i !== int(placements.length))),
			() => {}
		];
		const builder = createNoteTreeBuilder();
		let step = 0;
		for (; step < 300; step++) {
			if (folders.length > 0) changes[int(changes.length)]();
			else folders = [folder({ id: 'f0', t: int(5) })];
			notes = [...notes].sort(compareNotes);
			expect(builder(notes, folders, placements)).toEqual(
				buildNoteTree(notes, folders, placements)
			);
		}
	});

	it('keeps the nodes and items of folders whose content did not change', () => {
		const builder = createNoteTreeBuilder();
		const folders = [
			folder({ id: 'a', t: 1 }),
			folder({ id: 'a1', parent: 'a', t: 1 }),
			folder({ id: 'b', t: 1 }),
			folder({ id: 'b1', parent: 'b', t: 1 })
		];
		const notes = [note({ id: 'n', t: 1 })];
		const placements = [placed('n', 'b1')];
		const first = builder(notes, folders, placements);
		const renamed = folders.with(1, { ...folders[1], name: 'x', updatedAt: at(5) });
		const second = builder(notes, renamed, placements);
		expect(shape(second.items)).toBe('a[x[]] b[b1[n]]');
		const byName = (tree: NoteTreeData, name: string) =>
			tree.items.find((i) => i.kind === 'folder' && i.node.folder.name === name)!;
		expect(byName(second, 'b')).toBe(byName(first, 'b'));
		expect(byName(second, 'a')).not.toBe(byName(first, 'a'));
	});

	it('after a note record changed, keeps every level that does not hold it', () => {
		const builder = createNoteTreeBuilder();
		const folders = [folder({ id: 'a' }), folder({ id: 'a1', parent: 'a' }), folder({ id: 'b' })];
		const notes = [note({ id: 'n', t: 2 }), note({ id: 'm', t: 1 }), note({ id: 'top', t: 0 })];
		const placements = [placed('n', 'a1'), placed('m', 'a1'), placed('m', 'b')];
		const first = builder(notes, folders, placements);
		const folderNode = (tree: NoteTreeData, name: string) =>
			tree.items.find((i) => i.kind === 'folder' && i.node.folder.name === name)!;
		const topNote = (tree: NoteTreeData) => tree.items.find((i) => i.kind === 'note')!;

		// "n" is typed into: retitled and now the latest.
		const typed = [{ ...notes[0], title: 'Typed', updatedAt: at(9) }, notes[1], notes[2]];
		const second = builder(typed, folders, placements);
		expect(second).toEqual(buildNoteTree(typed, folders, placements));
		expect(folderNode(second, 'b')).toBe(folderNode(first, 'b'));
		expect(topNote(second)).toBe(topNote(first));
		expect(folderNode(second, 'a')).not.toBe(folderNode(first, 'a'));

		// "m" sits in two folders: both are redone, the top level's note is kept.
		const moved = [typed[0], { ...typed[1], updatedAt: at(12) }, typed[2]].sort(compareNotes);
		const third = builder(moved, folders, placements);
		expect(third).toEqual(buildNoteTree(moved, folders, placements));
		expect(shape(third.items)).toBe('a[a1[m n]] b[m] top');
		expect(topNote(third)).toBe(topNote(first));
	});
});

describe('rowLimits', () => {
	const tree = build(
		[
			{ id: 'a', t: 9 },
			{ id: 'b', t: 8 },
			{ id: 'c', t: 7 }
		],
		[
			{ id: 'a1', t: 9 },
			{ id: 'a2', t: 8 },
			{ id: 'top', t: 1 }
		],
		[
			['a1', 'a'],
			['a2', 'a']
		]
	);

	it.each([
		[100, ['a'], { null: 4, a: 2 }],
		[3, ['a'], { null: 1, a: 2 }],
		[2, ['a'], { null: 1, a: 1 }],
		[2, [], { null: 2 }],
		[0, ['a'], { null: 0 }]
	])('in %i rows with %j open', (budget, open, limits) => {
		const got = rowLimits(tree.items, new Set(open), budget);
		expect(Object.fromEntries([...got].map(([k, v]) => [String(k), v]))).toEqual(limits);
	});
});
