// The timed part of the notes bench. It runs in the page so that the browser's own IndexedDB and
// JavaScript engine do the work; the driver only starts it and prints what it returns.
import * as Y from 'yjs';
import { COMPACT_AT, LocalStore, clearLocalDocument, notePlace } from '$lib/notes/local-store';
import {
	countRecords as countPlaceRecords,
	openPlace,
	storeName,
	type RecordPlace
} from '$lib/notes/note-records';
import { closeNoteDocument, openNoteDocument } from '$lib/notes/note-documents';
import { createNoteIndex } from '$lib/notes/note-index';

export interface Figure {
	name: string;
	rounds: number[];
}
export interface BenchResult {
	figures: Figure[];
	notes: string[];
}

const MB = 1 << 20;
const OPEN_ROUNDS = 11;
const LOAD_ROUNDS = 5;
const LIST_ROUNDS = 15;
const CREATE_ROUNDS = 30;
const NOTES = 10_000;
const FOLDERS = 1_000;

// Plain ASCII, so 1 MB of text is 2^20 characters, with the mix of lines a long note has.
function markdown(size: number): string {
	const words = 'local first notes sync offline merge folder draft review plan idea list'.split(
		' '
	);
	const lines: string[] = [];
	let length = 0;
	for (let i = 0; length < size; i++) {
		const w = (k: number): string => words[(i * 7 + k * 3) % words.length];
		const line =
			i % 40 === 0
				? `## Section ${i / 40} about ${w(1)}`
				: i % 9 === 0
					? `- [ ] ${w(2)} the ${w(3)} before ${w(4)}`
					: i % 5 === 0
						? `> ${w(5)} **${w(6)}** and _${w(7)}_ with \`${w(8)}\``
						: Array.from({ length: 14 }, (_, k) => w(k)).join(' ') + '.';
		lines.push(line);
		length += line.length + 1;
	}
	return lines.join('\n').slice(0, size);
}

async function countRecords(place: RecordPlace): Promise<number> {
	const db = await new Promise<IDBDatabase>((resolve, reject) => {
		const request = openPlace(indexedDB, place);
		request.onsuccess = () => resolve(request.result);
		request.onerror = () => reject(request.error);
	});
	try {
		const store = db.transaction(storeName(place)).objectStore(storeName(place));
		return (await countPlaceRecords(store, place)).count;
	} finally {
		db.close();
	}
}

/** Writes `parts` as the note's stored records: the first in the opening state, one each after. */
async function prepareNote(id: string, parts: string[]): Promise<number> {
	const name = notePlace(id);
	await clearLocalDocument(name);
	const doc = new Y.Doc();
	const text = doc.getText('content');
	text.insert(0, parts[0]);
	const store = new LocalStore(name, doc);
	await store.whenSynced;
	for (const part of parts.slice(1)) text.insert(text.length, part);
	await store.whenWritten();
	// Before the quiet time runs out, so the records stay as written, uncompacted.
	await store.destroy();
	doc.destroy();
	return countRecords(name);
}

async function timeOpen(id: string, expectedLength: number): Promise<number[]> {
	const rounds: number[] = [];
	for (let r = 0; r < OPEN_ROUNDS; r++) {
		const start = performance.now();
		const note = openNoteDocument(id);
		await note.whenSynced;
		rounds.push(performance.now() - start);
		const length = note.text.length;
		void closeNoteDocument(note);
		// Closing does not wait for the connection; the next open should not overlap it.
		await note.persistence.destroy();
		if (length !== expectedLength) throw new Error(`note ${id} opened with ${length} characters`);
	}
	return rounds;
}

function seededRandom(seed: number): () => number {
	return () => {
		seed = (seed * 1103515245 + 12345) % 2147483648;
		return seed / 2147483648;
	};
}

async function benchIndex(figures: Figure[], notes: string[]): Promise<void> {
	const random = seededRandom(42);
	let idCounter = 0;
	// Shuffled edit times, so sorting the list has real work to do.
	let clock = (): Date => new Date(Date.UTC(2024, 0, 1) + Math.floor(random() * 3e10));
	const options = {
		now: () => clock(),
		// Of the one form the index takes (see `isNoteId`).
		newId: () => `00000000-0000-4000-8000-${(idCounter++).toString(16).padStart(12, '0')}`
	};
	let store: LocalStore | undefined;
	const openPersistence = (name: string, doc: Y.Doc): LocalStore =>
		(store = new LocalStore(name, doc));

	const buildStart = performance.now();
	const built = createNoteIndex({ ...options, openPersistence });
	await built.indexReady();
	const folderIds: string[] = [];
	// One update, so the stored index is one record as a compacted index would be.
	built.indexDocument().transact(() => {
		for (let f = 0; f < FOLDERS; f++) {
			// A tenth at the top level, the rest one or two levels below.
			const parent = f < FOLDERS / 10 ? null : folderIds[Math.floor(random() * folderIds.length)];
			folderIds.push(built.createFolder(`Folder ${f}`, parent));
			if (f % 25 === 0) built.setFolderPinned(folderIds[f], true);
		}
		for (let n = 0; n < NOTES; n++) {
			const id = built.createNoteRecord(n % 5 === 4 ? null : folderIds[n % FOLDERS]);
			built.setNoteTitle(id, `Note ${n}`);
			if (n % 10 === 0) built.addToFolder(id, folderIds[(n * 7 + 3) % FOLDERS]);
			if (n % 50 === 0) built.setNotePinned(id, true);
		}
	});
	await store!.whenWritten();
	const buildMs = performance.now() - buildStart;
	await store!.destroy();
	const listedNotes = built.listNotes();
	const pinnedNotes = listedNotes.filter((n) => n.pinned).length;
	const placed = built.listPlacements().length;
	notes.push(
		`index: ${listedNotes.length} notes (${pinnedNotes} pinned, ${placed} placements), ` +
			`${built.listFolders().length} folders; built and stored in ${buildMs.toFixed(0)} ms`
	);
	if (listedNotes.length !== NOTES || built.listFolders().length !== FOLDERS) {
		throw new Error(`the index was not built as asked: ${listedNotes.length} notes, ${built.listFolders().length} folders`);
	}

	// The timed index is the one the page would have: loaded from the database.
	const loads: number[] = [];
	let index = built;
	for (let r = 0; r < LOAD_ROUNDS; r++) {
		if (r > 0) await store!.destroy();
		const start = performance.now();
		index = createNoteIndex({ ...options, openPersistence });
		await index.indexReady();
		loads.push(performance.now() - start);
		if (index.listNotes().length !== NOTES) throw new Error('the stored index did not load whole');
	}
	figures.push({ name: 'index: load from store', rounds: loads });

	const timeEach = (count: number, work: () => unknown): number[] =>
		Array.from({ length: count }, () => {
			const start = performance.now();
			work();
			return performance.now() - start;
		});
	figures.push({
		name: `index: listNotes() of ${NOTES}`,
		rounds: timeEach(LIST_ROUNDS, () => index.listNotes())
	});
	figures.push({
		name: `index: listFolders() of ${FOLDERS}`,
		rounds: timeEach(LIST_ROUNDS, () => index.listFolders())
	});

	clock = () => new Date();
	const created: number[] = [];
	for (let r = 0; r < CREATE_ROUNDS; r++) {
		// Alternately at the top level and in a folder; the write to the database that follows
		// is not part of the call, and is let finish before the next one.
		const folder = r % 2 ? folderIds[r] : null;
		created.push(...timeEach(1, () => index.createNote(folder)));
		await store!.whenWritten();
	}
	figures.push({ name: 'index: createNote()', rounds: created });
	await store!.destroy();
	await clearLocalDocument(store!.name);
}

/** The smallest step performance.now() takes here (coarse unless the page is cross-origin isolated). */
function timerStep(): number {
	let step = Infinity;
	for (let i = 0; i < 20; i++) {
		const start = performance.now();
		let next = start;
		while (next === start) next = performance.now();
		step = Math.min(step, next - start);
	}
	return step;
}

async function run(): Promise<BenchResult> {
	const figures: Figure[] = [];
	const notes: string[] = [`timer step: ${timerStep().toFixed(3)} ms`];
	const content = markdown(MB);

	const single = await prepareNote('bench-compacted', [content]);
	const size = content.length / COMPACT_AT;
	const parts = Array.from({ length: COMPACT_AT }, (_, i) =>
		content.slice(Math.round(i * size), Math.round((i + 1) * size))
	);
	const many = await prepareNote('bench-records', parts);
	if (single !== 1 || many !== COMPACT_AT) {
		throw new Error(`stored ${single} and ${many} records, not 1 and ${COMPACT_AT}`);
	}
	notes.push(
		`note: ${content.length} characters of Markdown, stored as 1 record and as ${many} records of ` +
			`~${Math.round(size)} characters; each open also appends the empty document's 2-byte state`
	);
	figures.push({
		name: 'open 1 MB note, 1 record',
		rounds: await timeOpen('bench-compacted', MB)
	});
	figures.push({
		name: `open 1 MB note, ${many} records`,
		rounds: await timeOpen('bench-records', MB)
	});
	await clearLocalDocument(notePlace('bench-compacted'));
	await clearLocalDocument(notePlace('bench-records'));

	await benchIndex(figures, notes);
	return { figures, notes };
}

declare global {
	interface Window {
		runNotesBench: () => Promise<BenchResult>;
	}
}
window.runNotesBench = run;
