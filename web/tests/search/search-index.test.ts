// The index's two readers: the dialog's find (every word, the last one as typed so far) and the
// assistant's search (any word), over the same folded terms.
import { describe, expect, it } from 'vitest';
import { SearchIndex, type IndexedNote } from '$lib/search';

function indexOf(notes: IndexedNote[]): SearchIndex {
	const index = new SearchIndex();
	for (const note of notes) index.add(note);
	return index;
}

const marked = (segments: { text: string; match: boolean }[]) =>
	segments.map((s) => (s.match ? `[${s.text}]` : s.text)).join('');

const notes: IndexedNote[] = [
	{ id: 'cafe', title: 'Café list', body: 'Places with good coffee.' },
	{ id: 'both', title: 'Team', body: 'Notes from the weekly meet.' },
	{ id: 'meet', title: 'Agenda', body: 'We meet on Friday.' },
	{ id: 'notes', title: 'Drafts', body: 'Loose notes and pages.' },
	{ id: 'typo', title: 'Retro', body: 'The meat of the noters.' }
];

describe('find and search', () => {
	const index = indexOf(notes);
	const ids = (hits: { id: string }[]) => hits.map((h) => h.id).sort();

	it.each(['cafe', 'CAFÉ', 'caf', 'Café'])('%s finds the Café note and marks the word', (q) => {
		const [hit, ...rest] = index.find(q);
		expect(rest).toEqual([]);
		expect(hit.id).toBe('cafe');
		expect(marked(hit.title)).toBe('[Café] list');
		expect(hit.terms).toEqual(['cafe']);
		expect(index.search(q).map((h) => h.id)).toEqual(['cafe']);
	});

	it.each([
		// Every word must match; only the last may be a prefix; one edit in seven letters is forgiven.
		['meet notes', ['both', 'typo'], ['both', 'meet', 'notes', 'typo']],
		['mee notes', [], ['both', 'meet', 'notes', 'typo']],
		['meet note', ['both', 'typo'], ['both', 'meet', 'notes', 'typo']],
		['friday', ['meet'], ['meet']],
		['   ', [], []],
		['absent', [], []]
	])('%j: find %j, search %j', (query, found, searched) => {
		expect(ids(index.find(query))).toEqual(found);
		expect(ids(index.search(query))).toEqual(searched.slice(0, 5));
	});

	it('gives the matched index terms and marks them in title and snippet', () => {
		const [hit] = index.find('weekly notes');
		expect(hit.id).toBe('both');
		expect([...hit.terms].sort()).toEqual(['notes', 'weekly']);
		expect(marked(hit.snippet)).toBe('[Notes] from the [weekly] meet.');
		expect(marked(hit.title)).toBe('Team');
	});

	it('ranks a title match above the same word in a body', () => {
		const ranked = indexOf([
			{ id: 'body', title: 'Other', body: 'garden' },
			{ id: 'title', title: 'Garden', body: 'other' }
		]);
		expect(ranked.search('garden').map((h) => h.id)).toEqual(['title', 'body']);
		expect(ranked.find('garden').map((h) => h.id)).toEqual(['title', 'body']);
	});

	it('keeps to the limits, 5 and 20 by default', () => {
		const many = indexOf(
			Array.from({ length: 30 }, (_, i) => ({ id: `n${i}`, title: `Plan ${i}`, body: 'plan' }))
		);
		expect(many.search('plan')).toHaveLength(5);
		expect(many.find('plan')).toHaveLength(20);
		expect(many.search('plan', 12)).toHaveLength(12);
		expect(many.find('plan', 3)).toHaveLength(3);
	});

	it('returns search hits with their title, empty when the note has none', () => {
		const untitled = indexOf([{ id: 'x', title: '', body: 'lonely word' }]);
		expect(untitled.search('lonely')).toEqual([{ id: 'x', title: '', score: expect.any(Number) }]);
		expect(untitled.find('lonely')[0].title).toEqual([]);
	});
});

describe('add, remove, has', () => {
	it('replaces a note that is indexed again and forgets a removed one', () => {
		const index = indexOf([{ id: 'a', title: 'Old', body: 'apples' }]);
		index.add({ id: 'a', title: 'New', body: 'pears' });
		expect(index.find('apples')).toEqual([]);
		expect(index.find('pears').map((h) => marked(h.title))).toEqual(['New']);
		index.remove('a');
		index.remove('never-there');
		expect(index.has('a')).toBe(false);
		expect(index.search('pears')).toEqual([]);
		index.add({ id: 'a', title: 'Back', body: 'pears' });
		expect(index.has('a')).toBe(true);
		expect(index.search('pears')).toHaveLength(1);
	});
});
