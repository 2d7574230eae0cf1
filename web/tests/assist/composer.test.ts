import { describe, expect, it } from 'vitest';

import { suggestionQuery, withoutMention } from '$lib/assist/composer';
import { assistCommandFor, assistCommands, assistKeyHint } from '$lib/assist/shortcuts';

const verbs = (text: string, caret: number | null = null) => {
	const q = suggestionQuery(text, caret);
	return q?.kind === 'verb' ? q.verbs.map((v) => v.id) : q;
};

describe('composer suggestions', () => {
	it.each([
		['/', null, ['summarise', 'ask', 'write']],
		['/su', null, ['summarise']],
		['/SU', null, ['summarise']],
		['/x', null, []],
		['/su', 2, null],
		['/ask ', null, null],
		['a /su', null, null]
	])('%o with the caret at %o lists %o', (text, caret, expected) => {
		expect(verbs(text, caret)).toEqual(expected);
	});

	it.each([
		['see @tri', null, { kind: 'note', query: 'tri', from: 4, to: 8 }],
		['@tri', null, { kind: 'note', query: 'tri', from: 0, to: 4 }],
		['see @tri and more', 8, { kind: 'note', query: 'tri', from: 4, to: 8 }],
		['mail a@b', null, null],
		['see @', null, { kind: 'note', query: '', from: 4, to: 5 }],
		['@', null, { kind: 'note', query: '', from: 0, to: 1 }],
		['see @ ', null, null],
		['see @@x', null, null],
		['see @tri ', null, null]
	])('%o with the caret at %o gives %o', (text, caret, expected) => {
		expect(suggestionQuery(text, caret)).toEqual(expected);
	});

	it('choosing a note takes out its fragment and leaves no doubled whitespace', () => {
		expect(withoutMention('compare @tri  with\n\nbudget', { from: 8, to: 12 })).toBe(
			'compare with budget'
		);
	});
});

describe('assist shortcuts', () => {
	const press = (
		key: string,
		mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'repeat', boolean>>
	) =>
		assistCommandFor({
			key,
			metaKey: false,
			ctrlKey: false,
			altKey: false,
			shiftKey: false,
			repeat: false,
			...mods
		})?.id ?? null;

	it.each([
		['A', { ctrlKey: true, shiftKey: true }, 'assist.open'],
		['S', { metaKey: true, shiftKey: true }, 'assist.summarise'],
		['K', { ctrlKey: true, shiftKey: true }, 'assist.ask'],
		['l', { metaKey: true, shiftKey: true }, 'assist.write'],
		['k', { ctrlKey: true }, null],
		['K', { shiftKey: true }, null],
		['A', { ctrlKey: true, shiftKey: true, altKey: true }, null],
		['A', { ctrlKey: true, shiftKey: true, repeat: true }, null],
		['x', { ctrlKey: true, shiftKey: true }, null]
	])('%s with %o runs %o', (key, mods, id) => {
		expect(press(key, mods)).toBe(id);
	});

	it('lists the four entries with their titles, and hints Ctrl on Linux', () => {
		expect(assistCommands.map((c) => [c.id, c.title, c.key])).toEqual([
			['assist.open', 'Assist: Open panel', 'a'],
			['assist.summarise', 'Assist: Summarise selection', 's'],
			['assist.ask', 'Assist: Ask workspace', 'k'],
			['assist.write', 'Assist: Write from prompt', 'l']
		]);
		expect([assistKeyHint('a', true), assistKeyHint('a', false)]).toEqual(['Ctrl+Shift+A', '⌘⇧A']);
	});
});
