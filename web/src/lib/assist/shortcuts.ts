// The assistant's keys, which go before the frame's own: Cmd or Ctrl with Shift and a letter.
// (Cmd or Ctrl+K without Shift stays the frame's search.)
import { AssistVerbs, type VerbId } from './verbs';

/** The parts of a key press the shortcuts look at. */
export interface KeyLike {
	key: string;
	metaKey: boolean;
	ctrlKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
	repeat: boolean;
}

export interface AssistCommand {
	id: string;
	title: string;
	key: string;
	run(target: AssistShortcutTarget): void;
}

export interface AssistShortcutTarget {
	toggle(): void;
	runVerb(verb: VerbId): void | Promise<void>;
}

const paletteTitle = (id: VerbId) => AssistVerbs.find((verb) => verb.id === id)?.paletteTitle ?? '';

export const assistCommands: readonly AssistCommand[] = [
	{ id: 'assist.open', title: 'Assist: Open panel', key: 'a', run: (t) => t.toggle() },
	{
		id: 'assist.summarise',
		title: paletteTitle('summarise'),
		key: 's',
		run: (t) => void t.runVerb('summarise')
	},
	{ id: 'assist.ask', title: paletteTitle('ask'), key: 'k', run: (t) => void t.runVerb('ask') },
	{
		id: 'assist.write',
		title: paletteTitle('write'),
		key: 'l',
		run: (t) => void t.runVerb('write')
	}
];

/** The entry a key press selects, or null when it is not one of the assistant's. */
export function assistCommandFor(event: KeyLike): AssistCommand | null {
	if (!(event.metaKey || event.ctrlKey) || !event.shiftKey || event.altKey || event.repeat) {
		return null;
	}
	const key = event.key.toLowerCase();
	return assistCommands.find((command) => command.key === key) ?? null;
}

/** How a key of the assistant is written in hints: Ctrl in the Linux desktop build, ⌘ elsewhere. */
export function assistKeyHint(key: string, linux: boolean): string {
	return linux ? `Ctrl+Shift+${key.toUpperCase()}` : `⌘⇧${key.toUpperCase()}`;
}
