// What the composer offers while the user types: verb commands after a slash at the start,
// notes after an at sign.
import { AssistVerbs, type AssistVerb } from './verbs';

export type SuggestionQuery =
	| { kind: 'verb'; verbs: AssistVerb[] }
	| { kind: 'note'; query: string; from: number; to: number }
	| null;

// An at sign alone already asks: the list then offers every note.
const MENTION = /(^|\s)@([^\s@]*)$/;

/** What the text before the caret asks for; the caret is the end when not known. */
export function suggestionQuery(text: string, caret: number | null): SuggestionQuery {
	const at = caret ?? text.length;
	const before = text.slice(0, at);
	const slash = /^\/(\S*)$/.exec(before);
	if (slash && at === text.length) {
		const typed = slash[1].toLowerCase();
		return {
			kind: 'verb',
			verbs: AssistVerbs.filter((verb) => verb.slash.slice(1).startsWith(typed))
		};
	}
	const mention = MENTION.exec(before);
	if (mention) {
		return { kind: 'note', query: mention[2], from: at - mention[2].length - 1, to: at };
	}
	return null;
}

/** The text once the chosen note's mention fragment is out, without doubled whitespace. */
export function withoutMention(text: string, range: { from: number; to: number }): string {
	return (text.slice(0, range.from) + text.slice(range.to)).replace(/\s{2,}/g, ' ');
}
