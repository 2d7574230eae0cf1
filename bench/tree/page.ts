// The timed part of the tree bench, run in the page so Chromium's own engine lays out and paints
// the rows; the driver only starts it and prints what it returns.
import { flushSync, mount, unmount } from 'svelte';
import { noteIndex } from '$lib/notes';
import { NoteTree, buildNoteTree } from '$lib/tree';

interface Figure {
	name: string;
	rounds: number[];
}

const NOTES = 10_000;
const FOLDERS = 1_000;
const PAINT_ROUNDS = 11;
const RENAME_ROUNDS = 21;

function seededRandom(seed: number): () => number {
	let s = seed >>> 0;
	return () => {
		s = (s * 1664525 + 1013904223) >>> 0;
		return s / 2 ** 32;
	};
}

/** The page's own index, in one transaction: a tenth of the folders at the top, a few open and pinned. */
function fillIndex(): { folderIds: string[]; noteIds: string[] } {
	const index = noteIndex();
	const random = seededRandom(7);
	const folderIds: string[] = [];
	const noteIds: string[] = [];
	index.indexDocument().transact(() => {
		for (let f = 0; f < FOLDERS; f++) {
			const parent = f < FOLDERS / 10 ? null : folderIds[Math.floor(random() * folderIds.length)];
			folderIds.push(index.createFolder(`Folder ${f}`, parent));
			if (f % 25 === 0) index.setFolderPinned(folderIds[f], true);
			if (f % 10 === 0) index.setFolderExpanded(folderIds[f], true);
		}
		for (let n = 0; n < NOTES; n++) {
			const id = index.createNoteRecord(n % 5 === 4 ? null : folderIds[n % FOLDERS]);
			noteIds.push(id);
			index.setNoteTitle(id, `Note ${n}`);
			if (n % 10 === 0) index.addToFolder(id, folderIds[(n * 7 + 3) % FOLDERS]);
			if (n % 50 === 0) index.setNotePinned(id, true);
		}
	});
	return { folderIds, noteIds };
}

/** The time at which the next frame has its layout done, right before it is painted. */
const laidOut = (): Promise<number> =>
	new Promise((resolve) =>
		requestAnimationFrame(() => {
			void document.body.getBoundingClientRect();
			resolve(performance.now());
		})
	);

/** After the next frame has been painted. */
const painted = (): Promise<void> =>
	new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

async function until(check: () => boolean): Promise<void> {
	while (!check()) await new Promise((r) => setTimeout(r, 0));
}

async function firstPaint(target: HTMLElement, props: Record<string, string>): Promise<number> {
	const start = performance.now();
	const tree = mount(NoteTree, { target, props });
	await until(() => target.querySelector('[role="tree"]') !== null);
	const ms = (await laidOut()) - start;
	await unmount(tree);
	await painted();
	return ms;
}

async function runTreeBench(): Promise<{ figures: Figure[]; notes: string[] }> {
	const { folderIds, noteIds } = fillIndex();
	await noteIndex().indexReady();
	const sidebar = document.getElementById('sidebar')!;
	const pageColumn = document.getElementById('page')!;

	const index = noteIndex();
	const lists: number[] = [];
	const builds: number[] = [];
	for (let r = 0; r < PAINT_ROUNDS; r++) {
		const start = performance.now();
		const args = [index.listNotes(), index.listFolders(), index.listPlacements()] as const;
		index.expandedFolderIds();
		const listed = performance.now();
		buildNoteTree(...args);
		lists.push(listed - start);
		builds.push(performance.now() - listed);
	}

	const sidebarRounds: number[] = [];
	const pageRounds: number[] = [];
	for (let r = 0; r < PAINT_ROUNDS; r++) {
		sidebarRounds.push(await firstPaint(sidebar, { variant: 'sidebar' }));
		pageRounds.push(await firstPaint(pageColumn, { variant: 'page', heading: 'Notes' }));
	}

	// A rename of a top-level folder re-sorts its level and re-renders the tree.
	const tree = mount(NoteTree, {
		target: sidebar,
		props: { variant: 'sidebar' }
	});
	await until(() => sidebar.querySelector('[role="tree"]') !== null);
	// Every open folder's rows in, as they are once the first frames have passed.
	for (let i = 0; i < 40; i++) await painted();
	const rows = sidebar.querySelectorAll('.row').length;
	const renames: number[] = [];
	const reads: number[] = [];
	const renders: number[] = [];
	for (let r = 0; r < RENAME_ROUNDS; r++) {
		const start = performance.now();
		noteIndex().renameFolder(folderIds[r % 50], `Renamed ${r}`);
		const written = performance.now();
		flushSync();

		void sidebar.getBoundingClientRect().height; // layout included
		const done = performance.now();
		renames.push(done - start);
		reads.push(written - start);
		renders.push(done - written);
		await painted();
	}

	// Typing into the title of an open note: the note page writes its index record on every
	// keystroke. Note 10 sits in folder 10, which is open at the top level.
	const typed: number[] = [];
	const typedReads: number[] = [];
	const typedRenders: number[] = [];
	for (let r = 0; r < RENAME_ROUNDS; r++) {
		const start = performance.now();
		noteIndex().updateNote(noteIds[10], { title: `Typed title ${r}` });
		const written = performance.now();
		flushSync();
		void sidebar.getBoundingClientRect().height;
		const done = performance.now();
		typed.push(done - start);
		typedReads.push(written - start);
		typedRenders.push(done - written);
		await painted();
	}
	await unmount(tree);

	return {
		notes: [
			`index: ${NOTES} notes in ${FOLDERS} folders; the open folders show ${rows} rows`,
			'first paint: mount until the layout of the frame that shows the first rows; rename: until the DOM and layout are updated'
		],
		figures: [
			{ name: 'the four lists of the index', rounds: lists },
			{ name: 'buildNoteTree of the lists', rounds: builds },
			{ name: 'sidebar tree: first paint', rounds: sidebarRounds },
			{ name: '"/notes" tree: first paint', rounds: pageRounds },
			{ name: 'rename of a folder: re-render', rounds: renames },
			{ name: '  of it: write, lists read again', rounds: reads },
			{ name: '  of it: tree rebuilt and rendered', rounds: renders },
			{ name: 'title change of an open note: re-render', rounds: typed },
			{ name: '  of it: write, lists read again', rounds: typedReads },
			{ name: '  of it: tree rebuilt and rendered', rounds: typedRenders }
		]
	};
}

(window as unknown as { runTreeBench: typeof runTreeBench }).runTreeBench = runTreeBench;
