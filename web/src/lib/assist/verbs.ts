// What the assistant can be asked to do, with the instructions each one gives the model.
import type { AssistSettings, InsertAction } from './settings';

export type VerbId = 'summarise' | 'ask' | 'write';

export interface AssistVerb {
	id: VerbId;
	label: string;
	slash: string;
	paletteTitle: string;
	placeholder: string;
	system: string;
}

const COMMON = [
	'You are Assist, a writing tool inside Tavelo, a markdown notes app. You act on the user’s own notes.',
	'Reply in Markdown that can be pasted straight into a note. Do not wrap the whole reply in a code fence.',
	'Work only from the material provided; when it does not contain what is asked, say so plainly instead of inventing note content.'
].join(' ');

export const AssistVerbs: readonly AssistVerb[] = [
	{
		id: 'summarise',
		label: 'Summarise',
		slash: '/summarise',
		paletteTitle: 'Assist: Summarise selection',
		placeholder: 'Add an instruction, or just send to summarise',
		system: `${COMMON} Summarise the material the user provides. Keep their terminology and the order of the source. Prefer a short paragraph or a tight bullet list; no preamble and no closing remarks — the summary will be inserted into the note as is.`
	},
	{
		id: 'ask',
		label: 'Ask',
		slash: '/ask',
		paletteTitle: 'Assist: Ask workspace',
		placeholder: 'Ask a question about your notes…',
		system: `${COMMON} Answer the question using the notes given as context. Name the note a fact comes from, by its title, when that helps. If the notes do not cover the question, say so before adding anything general.`
	},
	{
		id: 'write',
		label: 'Write',
		slash: '/write',
		paletteTitle: 'Assist: Write from prompt',
		placeholder: 'Describe what to write…',
		system: `${COMMON} Write the text the user asks for, matching the voice and formatting of the open note when one is given. Return only the text to insert — no preamble and no explanation — unless the user explicitly asks for alternatives.`
	}
];

export const VERB_IDS: readonly VerbId[] = AssistVerbs.map((verb) => verb.id);

export function verbEntry(id: VerbId): AssistVerb {
	return AssistVerbs.find((verb) => verb.id === id) ?? AssistVerbs[1];
}

/** What happens to an answer of this verb unless the user picks otherwise. */
export function defaultAction(id: VerbId, settings: AssistSettings): InsertAction {
	if (id === 'summarise') return settings.summariseAction;
	if (id === 'write') return settings.writeAction;
	return 'none';
}

const VERB_COMMAND = /^\/(summarise|summarize|ask|write)(?:\s+|$)/i;

/** "/write a haiku" → write with "a haiku"; null unless the text starts with a verb command. */
export function parseVerbCommand(text: string): { verb: VerbId; rest: string } | null {
	const match = VERB_COMMAND.exec(text);
	if (!match) return null;
	const word = match[1].toLowerCase();
	return {
		verb: word === 'summarize' ? 'summarise' : (word as VerbId),
		rest: text.slice(match[0].length)
	};
}
