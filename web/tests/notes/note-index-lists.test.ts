// The index keeps its lists between reads and makes them again only after their maps changed.
// Whatever runs of writes, pins, deletions, transactions and merges from another device come,
// the kept lists must be exactly the lists made afresh from the document.
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { createNoteIndex, type NoteIndex } from '$lib/notes/note-index';
import { noteIdOf } from './note-ids';

function seeded(seed: number): () => number {
	let s = seed >>> 0;
	return () => {
		s = (s * 1664525 + 1013904223) >>> 0;
		return s / 2 ** 32;
	};
}

/** The lists made afresh: inside a transaction the index keeps nothing. */
function fresh(index: NoteIndex) {
	let lists!: ReturnType<typeof kept>;
	index.indexDocument().transact(() => (lists = kept(index)));
	return lists;
}

/** The note records as stored, with their pins, straight from the document's maps. */
function stored(index: NoteIndex) {
	const doc = index.indexDocument();
	const pins = doc.getMap('pinned');
	return [...doc.getMap<{ id: string }>('notes').values()].map((n) => ({
		...n,
		pinned: pins.get(n.id) === true
	}));
}

const byId = <T extends { id: string }>(list: readonly T[]): T[] =>
	[...list].sort((a, b) => (a.id < b.id ? -1 : 1));

const kept = (index: NoteIndex) => ({
	notes: index.readNotes(),
	folders: index.readFolders(),
	placements: index.readPlacements()
});

function device(name: string, clock: { ms: number }) {
	let ids = 0;
	return createNoteIndex({
		now: () => new Date(clock.ms),
		newId: () => noteIdOf(`${name}-${++ids}`)
	});
}

type Op = (index: NoteIndex, pick: <T>(list: readonly T[]) => T | undefined) => void;

// Each kind of write the index offers, on records picked at random (often missing ones).
const OPS: Record<string, Op> = {
	createNote: (i, pick) => i.createNote(pick(i.listFolders())?.id ?? null),
	updateNote: (i, pick) => {
		const n = pick(i.listNotes());
		if (n) i.updateNote(n.id, { title: `${n.title}+` });
	},
	setNoteTitle: (i, pick) => {
		const n = pick(i.listNotes());
		if (n) i.setNoteTitle(n.id, `T${n.title.length % 3}`);
	},
	putNote: (i, pick) => {
		const n = pick(i.listNotes());
		if (n) i.putNote({ id: n.id, title: n.title, createdAt: n.createdAt, updatedAt: n.updatedAt });
	},
	pinNote: (i, pick) => {
		const n = pick(i.listNotes());
		if (n) i.setNotePinned(n.id, !n.pinned);
	},
	deleteNote: (i, pick) => {
		const n = pick(i.listNotes());
		if (n) i.deleteNote(n.id);
	},
	createFolder: (i, pick) => void i.createFolder('F', pick(i.listFolders())?.id ?? null),
	renameFolder: (i, pick) => {
		const f = pick(i.listFolders());
		if (f) i.renameFolder(f.id, `${f.name}x`);
	},
	moveFolder: (i, pick) => {
		const f = pick(i.listFolders());
		if (f) i.moveFolder(f.id, pick(i.listFolders())?.id ?? null);
	},
	deleteFolder: (i, pick) => {
		const f = pick(i.listFolders());
		if (f) i.deleteFolder(f.id);
	},
	pinFolder: (i, pick) => {
		const f = pick(i.listFolders());
		if (f) i.setFolderPinned(f.id, !f.pinned);
	},
	expandFolder: (i, pick) => {
		const f = pick(i.listFolders());
		if (f) i.setFolderExpanded(f.id, true);
	},
	place: (i, pick) => {
		const [n, f] = [pick(i.listNotes()), pick(i.listFolders())];
		if (n && f) i.addToFolder(n.id, f.id);
	},
	unplace: (i, pick) => {
		const p = pick(i.listPlacements());
		if (p) i.removeFromFolder(p.noteId, p.folderId);
	},
	moveNote: (i, pick) => {
		const p = pick(i.listPlacements());
		if (p) i.moveNote(p.noteId, p.folderId, pick(i.listFolders())?.id ?? null);
	}
};
// New records more often than removals, so the lists grow.
const names = [
	...Object.keys(OPS),
	'createNote',
	'createNote',
	'createNote',
	'createFolder',
	'place'
];

describe('the kept lists', () => {
	it.each([1, 2, 3, 4])('equal the lists made afresh after every step (seed %i)', (seed) => {
		const random = seeded(seed);
		const pick = <T>(list: readonly T[]): T | undefined =>
			random() < 0.1 ? undefined : list[Math.floor(random() * list.length)];
		const clock = { ms: Date.UTC(2025, 0, 1) };
		const here = device('here', clock);
		const there = device('there', clock);
		const sync = (): void => {
			const [a, b] = [here.indexDocument(), there.indexDocument()];
			Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)));
			Y.applyUpdate(a, Y.encodeStateAsUpdate(b, Y.encodeStateVector(a)));
		};
		const op = (index: NoteIndex): void =>
			OPS[names[Math.floor(random() * names.length)]](index, pick);

		for (let step = 0; step < 300; step++) {
			// Ties in the time of change are common: the clock often stands still.
			if (random() < 0.5) clock.ms += 1000;
			const roll = random();
			if (roll < 0.1) {
				// Several writes in one transaction, read in the middle of it.
				here.indexDocument().transact(() => {
					op(here);
					expect(kept(here)).toEqual(fresh(here));
					expect(byId(kept(here).notes)).toEqual(byId(stored(here)));
					op(here);
				});
			} else if (roll < 0.25) {
				op(there);
				if (random() < 0.5) sync();
			} else op(here);
			const lists = kept(here);
			expect(lists).toEqual(fresh(here));
			expect(byId(lists.notes)).toEqual(byId(stored(here)));
			expect(here.listNotes()).toEqual(lists.notes);
			expect(here.listFolders()).toEqual(lists.folders);
			expect(here.listPlacements()).toEqual(lists.placements);
		}
		sync();
		expect(kept(there)).toEqual(fresh(there));
		expect(kept(here).notes.length).toBeGreaterThan(10);
		expect(kept(here).placements.length).toBeGreaterThan(3);
	});

	it('stay the same arrays and objects through changes that do not touch them', () => {
		const clock = { ms: Date.UTC(2025, 0, 1) };
		const index = device('d', clock);
		const folder = index.createFolder('A');
		const [a, b] = [index.createNote(folder), index.createNote()];
		const before = kept(index);
		index.setFolderExpanded(folder, true);
		expect(kept(index)).toEqual(before);
		expect(index.readNotes()).toBe(before.notes);
		expect(index.readPlacements()).toBe(before.placements);

		index.renameFolder(folder, 'B');
		expect(index.readNotes()).toBe(before.notes);
		expect(index.readFolders()).not.toBe(before.folders);

		clock.ms += 1000;
		index.updateNote(b, { title: 'changed' });
		const notes = index.readNotes();
		expect(notes).not.toBe(before.notes);
		expect(notes.find((n) => n.id === a)).toBe(before.notes.find((n) => n.id === a));
		expect(Object.isFrozen(notes) && notes.every(Object.isFrozen)).toBe(true);

		// A record written again with the same fields, as a merge may write it.
		const { id, title, createdAt, updatedAt } = notes[0];
		index.putNote({ id, title, createdAt, updatedAt });
		expect(index.readNotes()).toBe(notes);
	});
});
