// The timed part of the search bench, run in the page so that the browser's IndexedDB and
// JavaScript engine do the work; the notes bench's driver starts it and prints what it returns.
import { flushSync, mount, unmount } from 'svelte';
import * as Y from 'yjs';
import { LocalStore, notePlace, noteIndex } from '$lib/notes';
import {
	SearchDialog,
	SearchIndex,
	acquireSearchIndex,
	searchIndex,
	searchIndexReady
} from '$lib/search';

interface Figure {
	name: string;
	rounds: number[];
}

const NOTES = 10_000;
const WRITE_BATCH = 100;
const QUERY_ROUNDS = 3;
const TYPING_ROUNDS = 1;
const INDEX_ROUNDS = 3;

function seededRandom(seed: number): () => number {
	return () => {
		seed = (seed * 1103515245 + 12345) % 2147483648;
		return seed / 2147483648;
	};
}

const random = seededRandom(7);
const VOCABULARY = 20_000;
const SYLLABLES = 'ka ri mo lu se ta ne vo pa di ro mi su le fa co gu ha'.split(' ');
// Accented words at a few ranks, from common to rare.
const ACCENTED = new Map([
	[40, 'café'],
	[150, 'crème'],
	[600, 'naïve'],
	[2000, 'façade'],
	[6000, 'résumé']
]);
const vocabulary = Array.from(
	{ length: VOCABULARY },
	(_, i) =>
		ACCENTED.get(i) ??
		Array.from({ length: 2 + (i % 3) }, () => SYLLABLES[Math.floor(random() * 18)]).join('')
);
// Word ranks fall off as 1/rank, as in real text: a few words are in every note, most in few.
const word = (): string => vocabulary[Math.floor(Math.exp(random() * Math.log(VOCABULARY)))];

function noteText(n: number): { title: string; body: string } {
	const title = `${word()} ${word()} ${n}`;
	const lines = [`# ${title}`, ''];
	const paragraphs = 2 + (n % 5);
	for (let p = 0; p < paragraphs; p++) {
		lines.push(Array.from({ length: 20 + (n % 30) }, word).join(' ') + '.', '');
	}
	return { title, body: lines.join('\n') };
}

const [common, middle, rare] = [3, 300, 8000].map((rank) => vocabulary[rank]);
// Whole words of each frequency, folded forms, words being typed, a typo, two and three words,
// and queries that find nothing.
const QUERIES = [
	common,
	middle,
	rare,
	'café',
	'CAFE',
	'caf',
	'creme',
	'RÉSUMÉ',
	'naive',
	middle.slice(0, 3),
	rare.slice(0, -1),
	rare + 'x',
	`${common} ${middle}`,
	`${middle} ${rare}`,
	`${middle} ${rare.slice(0, 2)}`,
	`café ${middle} ${common}`,
	'façade crème',
	'5123',
	'zzzz',
	'unknownword'
];
const percentile = (values: number[], p: number): number => {
	const sorted = [...values].sort((a, b) => a - b);
	return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const summary = (name: string, values: number[], goal: string): string =>
	`${name}: p50 ${percentile(values, 50).toFixed(2)} ms, p95 ${percentile(values, 95).toFixed(2)} ms ` +
	`over ${values.length} runs (goal: ${goal})`;

async function storeNotes(): Promise<{ id: string; title: string; body: string }[]> {
	const index = noteIndex();
	await index.indexReady();
	const notes: { id: string; title: string; body: string }[] = [];
	index.indexDocument().transact(() => {
		for (let n = 0; n < NOTES; n++) {
			const id = index.createNoteRecord(null);
			const { title, body } = noteText(n);
			index.setNoteTitle(id, title);
			notes.push({ id, title, body });
		}
	});
	for (let i = 0; i < notes.length; i += WRITE_BATCH) {
		await Promise.all(
			notes.slice(i, i + WRITE_BATCH).map(async ({ id, body }) => {
				const doc = new Y.Doc();
				const store = new LocalStore(notePlace(id), doc);
				await store.whenSynced;
				doc.getText('content').insert(0, body);
				await store.whenWritten();
				await store.destroy();
				doc.destroy();
			})
		);
	}
	return notes;
}

function time(work: () => unknown): number {
	const start = performance.now();
	work();
	return performance.now() - start;
}

async function dialogKeystrokes(figures: Figure[], notes: string[]): Promise<void> {
	const host = document.createElement('div');
	document.body.append(host);
	const dialog = mount(SearchDialog, {
		target: host,
		props: { onClose: () => {} }
	});
	await searchIndexReady();
	flushSync();
	const input = host.querySelector('input')!;
	const rounds: number[] = [];
	let shown = 0;
	for (let r = 0; r < TYPING_ROUNDS; r++) {
		for (const query of QUERIES) {
			input.value = '';
			input.dispatchEvent(new Event('input', { bubbles: true }));
			flushSync();
			// Typed one key at a time; each key's results drawn before the next.
			for (let k = 1; k <= query.length; k++) {
				const start = performance.now();
				input.value = query.slice(0, k);
				input.dispatchEvent(new Event('input', { bubbles: true }));
				flushSync();
				rounds.push(performance.now() - start);
				shown = host.querySelectorAll('[role="option"]').length;
			}
		}
	}
	unmount(dialog);
	host.remove();
	figures.push({ name: 'dialog: keystroke to results drawn', rounds });
	notes.push(summary('dialog keystroke to results drawn', rounds, '≤ 16 ms'));
	notes.push(`(the last keystroke showed ${shown} results)`);
}

async function runSearchBench(): Promise<{
	figures: Figure[];
	notes: string[];
}> {
	const figures: Figure[] = [];
	const notes: string[] = [];

	const writeStart = performance.now();
	const stored = await storeNotes();
	const chars = stored.reduce((sum, n) => sum + n.body.length, 0);
	notes.push(
		`${NOTES} notes, ${(chars / 1e6).toFixed(1)} M characters, stored as documents in ` +
			`${((performance.now() - writeStart) / 1000).toFixed(1)} s`
	);

	const buildStart = performance.now();
	const release = acquireSearchIndex();
	await searchIndexReady();
	figures.push({
		name: `build from stored documents (${NOTES})`,
		rounds: [performance.now() - buildStart]
	});
	if (searchIndex.search('café', 1).length === 0) throw new Error('the index was not built');

	const indexing: number[] = [];
	for (let r = 0; r < INDEX_ROUNDS; r++) {
		const index = new SearchIndex();
		indexing.push(time(() => stored.forEach((note) => index.add(note))));
	}
	figures.push({
		name: `of which indexing alone (${NOTES})`,
		rounds: indexing
	});

	const finds: number[] = [];
	const searches: number[] = [];
	let found = 0;
	for (let r = 0; r < QUERY_ROUNDS; r++) {
		for (const query of QUERIES) {
			finds.push(time(() => (found += searchIndex.find(query).length)));
			searches.push(time(() => searchIndex.search(query)));
		}
	}
	figures.push({ name: `find (${QUERIES.length} queries)`, rounds: finds });
	figures.push({
		name: `search (${QUERIES.length} queries)`,
		rounds: searches
	});
	notes.push(summary('find', finds, 'p95 ≤ 10 ms'));
	notes.push(summary('search', searches, 'p95 ≤ 10 ms'));
	notes.push(`(find gave ${(found / QUERY_ROUNDS).toFixed(0)} hits per round of queries)`);

	await dialogKeystrokes(figures, notes);
	release();
	return { figures, notes };
}

Object.assign(window, { runSearchBench });
