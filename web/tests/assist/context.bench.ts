// "Ask across notes" over 10,000 notes with the default budget of 12,000 tokens: the context
// plan with its search, the packing and the prompt, as a send does them before the request.
import { bench, describe } from 'vitest';

import { buildPrompt, packContext, planContext, type PackCandidate } from '$lib/assist/context';
import { SearchIndex } from '$lib/search/search-index';

const NOTES = 10_000;
const BUDGET = 12_000;
// A vocabulary of a few thousand made-up words, common ones far more often than rare ones, so a
// question matches some notes well and most not at all, as in real notes.
const SYLLABLES = 'ka lo mi ne ru sa ti vo pe da gu fi ro ze ba'.split(' ');
const word = (k: number) =>
	SYLLABLES[k % 15] +
	SYLLABLES[Math.floor(k / 15) % 15] +
	(k >= 225 ? SYLLABLES[Math.floor(k / 225) % 15] : '');
let seed = 42;
const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
const pick = () => word(Math.floor(3000 * random() ** 3));

function body(i: number): string {
	const lines = [`# Note ${i}`];
	for (let l = 0; l < 40; l++) lines.push(Array.from({ length: 12 }, pick).join(' '));
	return lines.join('\n');
}

const notes = Array.from({ length: NOTES }, (_, i) => ({
	id: `n${i}`,
	title: `Note ${i}`,
	body: body(i)
}));
const byId = new Map(notes.map((n) => [n.id, n]));
const index = new SearchIndex();
for (const note of notes) index.add(note);

const mentions = ['n17', 'n4242', 'n9999'];
const QUESTION = `what did ${word(400)} and ${word(1200)} say about ${word(2500)}?`;

function askTurn(question: string): string {
	const planned = planContext({
		verb: 'ask',
		openNoteId: 'n1',
		mentions,
		excluded: [],
		refs: [],
		draft: question,
		noteExists: (id) => byId.has(id),
		noteTitle: (id) => byId.get(id)?.title ?? '',
		search: (query, limit) => index.search(query, limit)
	});
	const candidates: PackCandidate[] = planned.map((entry) => ({
		noteId: entry.noteId,
		title: entry.title,
		body: byId.get(entry.noteId)!.body,
		pinned: entry.reason !== 'search',
		score: entry.score
	}));
	return buildPrompt('ask', question, null, null, packContext(candidates, BUDGET));
}

// Every note offered at once: the most packing can have to look at.
const everyNote: PackCandidate[] = notes.map((n, i) => ({
	...n,
	noteId: n.id,
	pinned: i < 3,
	score: i % 97
}));

describe('ask across 10,000 notes, 12,000-token budget', () => {
	bench('plan (with search), pack and prompt', () => {
		askTurn(QUESTION);
	});

	bench('of which the search alone', () => {
		index.search(QUESTION, 5);
	});

	bench('pack and prompt with all 10,000 notes offered', () => {
		buildPrompt('ask', 'question', null, null, packContext(everyNote, BUDGET));
	});
});
