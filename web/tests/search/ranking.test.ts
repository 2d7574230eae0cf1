// The index ranks only the hits it returns; here every query of a table is checked against
// MiniSearch's own search with the same options over the same notes: the same notes in the same
// order (ties included), the same scores and the same matched terms, for several limits, also
// after notes were replaced and removed.
import MiniSearch, { type SearchOptions } from 'minisearch';
import { describe, expect, it } from 'vitest';
import { SearchIndex, type IndexedNote } from '$lib/search';
import { LONG_NOTE } from '$lib/search/search-index';
import { foldTerm, tokenize } from '$lib/search/terms';

let seed = 11;
const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
// Common words far more often than rare ones; accented, numeric and one-letter words among them.
const WORDS = [
	...'plan meet notes note planning planet plane garden gardens café cafe crème naïve résumé'.split(
		' '
	),
	...'a i 7 42 2024 meeting meat neat notation plans planted gardener cafés creme naive'.split(' '),
	...Array.from({ length: 60 }, (_, i) => `w${i.toString(36)}x${(i * 7) % 11}`)
];
const word = () => WORDS[Math.floor(WORDS.length * random() ** 2)];
const sentence = (length: number) => Array.from({ length }, word).join(' ');

function corpus(): IndexedNote[] {
	const notes: IndexedNote[] = [];
	for (let n = 0; n < 300; n++) {
		notes.push({
			id: `n${n}`,
			title: n % 17 === 0 ? '' : sentence(1 + (n % 3)),
			body: `# Heading ${n}\n\n${sentence(5 + (n % 40))}.\n${sentence(n % 9)}`
		});
	}
	// Notes alike in every field score alike: their order is the index's.
	for (let n = 0; n < 6; n++) notes.push({ id: `same${n}`, title: 'Plan', body: 'meet the plan' });
	return notes;
}

const QUERIES = [
	'plan',
	'PLAN',
	'pla',
	'p',
	'a',
	'7',
	'42 plan',
	'plan 2024',
	'café',
	'CAFE',
	'caf',
	'creme naive',
	'résumé',
	'meet notes',
	'mee notes',
	'meet note',
	'notes meet plan garden',
	'plan plan',
	'plan meet plan',
	'gardner',
	'planing',
	'w1x7 w2',
	'w',
	'the plan',
	'zzz',
	'unknownword plan'
];

const SEARCH: SearchOptions = { boost: { title: 2 }, prefix: true, fuzzy: 0.15, combineWith: 'OR' };
const FIND: SearchOptions = {
	...SEARCH,
	combineWith: 'AND',
	prefix: (_term, i, terms) => i === terms.length - 1
};

/** The index and MiniSearch itself, given the same notes in the same order. */
function pair() {
	const index = new SearchIndex();
	const reference = new MiniSearch<IndexedNote>({
		fields: ['title', 'body'],
		storeFields: ['title', 'body'],
		tokenize,
		processTerm: foldTerm
	});
	return {
		index,
		reference,
		add(note: IndexedNote) {
			if (reference.has(note.id)) this.remove(note.id);
			index.add(note);
			reference.add(note);
		},
		remove(id: string) {
			index.remove(id);
			const stored = reference.getStoredFields(id) as { title: string; body: string };
			reference.remove({ id, ...stored });
		}
	};
}

function expectSameRanking({ index, reference }: ReturnType<typeof pair>): void {
	for (const query of QUERIES) {
		const searched = reference.search(query, SEARCH);
		const found = reference.search(query, FIND);
		for (const limit of [1, 5, 20, 1000]) {
			const context = `${query} (limit ${limit})`;
			expect(index.search(query, limit), context).toEqual(
				searched.slice(0, limit).map((hit) => ({ id: hit.id, title: hit.title, score: hit.score }))
			);
			const hits = index.find(query, limit);
			expect(
				hits.map((hit) => ({ id: hit.id, terms: hit.terms, score: hit.score })),
				context
			).toEqual(
				found.slice(0, limit).map((hit) => ({ id: hit.id, terms: hit.terms, score: hit.score }))
			);
		}
	}
}

describe('ranking only the returned hits', () => {
	it('gives what MiniSearch gives for every query of the table, after each change', () => {
		const both = pair();
		const notes = corpus();
		for (const note of notes) both.add(note);
		// The table meets ties, a one-letter prefix over most notes, and AND queries with hits.
		expect(both.reference.search('p', SEARCH).length).toBeGreaterThan(100);
		expect(both.index.find('meet notes').length).toBeGreaterThan(0);
		expectSameRanking(both);
		for (const note of notes.filter((_, i) => i % 5 === 0)) {
			both.add({ ...note, body: `${note.body} plan café ${sentence(8)}` });
		}
		expectSameRanking(both);
		for (const note of notes.filter((_, i) => i % 7 === 3)) both.remove(note.id);
		expectSameRanking(both);
		both.add({ id: 'late', title: 'Plan', body: 'meet the plan' });
		expectSameRanking(both);
	});

	it('gives the same for long notes, which go in by terms counted ahead in slices', async () => {
		const both = pair();
		const notes = corpus();
		const long = (id: string, words: number): IndexedNote => ({
			id,
			title: sentence(3),
			body: `# ${sentence(4)}\n\n${sentence(words)}.\n`
		});
		const prepared = (note: IndexedNote) =>
			new Promise<void>((resolve) => both.index.prepare(note, resolve));
		const longNotes = [long('long-a', 12000), long('long-b', 30000), long('long-c', 8000)];
		expect(longNotes.every((note) => note.body.length > LONG_NOTE)).toBe(true);
		for (const [i, note] of notes.entries()) {
			both.add(note);
			if (i % 100 === 0 && i / 100 < longNotes.length) {
				const next = longNotes[i / 100];
				await prepared(next);
				both.add(next);
			}
		}
		expectSameRanking(both);
		// Replaced, once prepared and once not; one taken out.
		const changed = { ...longNotes[0], body: `${longNotes[0].body} plan café ${sentence(50)}` };
		await prepared(changed);
		both.add(changed);
		both.add({ ...longNotes[1], body: sentence(9000) });
		both.remove(longNotes[2].id);
		expectSameRanking(both);
	});
});
