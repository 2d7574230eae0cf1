// A long note goes in and out of the index by its terms counted ahead: the index must come out
// exactly as MiniSearch's own add and remove leave it (its whole serialised form: terms in the
// same tree order, the same postings, lengths and averages), and counting in slices must give
// what counting in one go gives.
import { describe, expect, it } from 'vitest';
import { RankedIndex } from '$lib/search/ranked-index';
import { TermCounter, countTerms } from '$lib/search/term-counts';
import { foldTerm, tokenize } from '$lib/search/terms';

interface Note {
	id: string;
	title: string;
	body: string;
}

const newIndex = () =>
	new RankedIndex<Note>(
		{
			idField: 'id',
			fields: ['title', 'body'],
			storeFields: ['title', 'body'],
			tokenize,
			processTerm: foldTerm
		},
		{ boost: { title: 2 }, fuzzy: 0.15 }
	);

let seed = 7;
const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
const WORDS = 'plan Plan PLAN café cafe CAFÉ naïve K Kelvin 42 x a i über Über résumé'.split(' ');
const prose = (words: number) =>
	Array.from({ length: words }, (_, i) =>
		random() < 0.3 ? `w${Math.floor(random() * 5000)}` : WORDS[i % WORDS.length]
	).join(random() < 0.5 ? ' ' : ', ');

const TEXTS: [string, Note][] = [
	['plain words', { id: 'plain', title: 'Plan', body: 'meet the plan, plan again' }],
	['empty body', { id: 'empty', title: 'Only a title', body: '' }],
	['empty title', { id: 'untitled', title: '', body: 'body words' }],
	['separators at both ends', { id: 'ends', title: '  Plan.', body: '\n\n— the plan —\n' }],
	['only separators', { id: 'seps', title: '...', body: '\n \r\n , ; !' }],
	['CRLF and unicode spaces', { id: 'crlf', title: 'A\u00a0b', body: 'one\r\ntwo\u2003three\r\n' }],
	['a token of a diacritic alone', { id: 'mark', title: 'e\u0301', body: 'x \u0301 y \u0301' }],
	['title words in the body', { id: 'both', title: 'Café plan', body: 'CAFE PLAN café plan' }],
	['emoji and a lone surrogate', { id: 'astral', title: '😀 note', body: 'a\ud800b 😀😀 c' }],
	['Kelvin sign and dotted I', { id: 'fold', title: 'K', body: 'İstanbul K k' }],
	['many distinct terms', { id: 'long', title: 'Long', body: prose(40000) }],
	['another long one', { id: 'long2', title: prose(12), body: `# ${prose(20000)}\n` }]
];

describe('counted terms', () => {
	it('leave the index as MiniSearch leaves it, through adds, replacements and removals', () => {
		const own = newIndex();
		const counted = newIndex();
		const add = (note: Note) => {
			own.add(note);
			counted.addCounted(note, countTerms([note.title, note.body], foldTerm));
		};
		const remove = (note: Note) => {
			own.remove(note);
			counted.removeCounted(note.id, countTerms([note.title, note.body], foldTerm));
		};
		const same = (context: string) =>
			expect(JSON.stringify(counted.toJSON()), context).toBe(JSON.stringify(own.toJSON()));
		for (const [name, note] of TEXTS) {
			add(note);
			same(`after adding ${name}`);
		}
		// Replaced (out, then in with other texts), in a different order than they came in.
		for (const [name, note] of [...TEXTS].reverse()) {
			remove(note);
			same(`after taking out ${name}`);
			add({ ...note, title: `${note.title} plan`, body: `${note.body} café w1 w2` });
			same(`after putting back ${name}`);
		}
		for (const [name, note] of TEXTS.filter((_, i) => i % 2 === 0)) {
			remove({ ...note, title: `${note.title} plan`, body: `${note.body} café w1 w2` });
			same(`after removing ${name}`);
		}
		expect(own.documentCount).toBe(TEXTS.length / 2);
	});

	it.each(TEXTS)('counted in slices as in one go: %s', (_name, note) => {
		const counter = new TermCounter([note.title, note.body], foldTerm);
		let steps = 1;
		// A deadline already past: each step counts the fewest tokens it can.
		while (!counter.step(-Infinity)) steps++;
		expect(counter.result()).toEqual(countTerms([note.title, note.body], foldTerm));
		if (note.body.length > 100_000) expect(steps).toBeGreaterThan(10);
	});
});
