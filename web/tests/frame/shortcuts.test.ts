// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { frameShortcut, isNewNoteClick, keyHints, type KeyLike } from '$lib/frame/shortcuts';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
	key: k,
	metaKey: false,
	ctrlKey: false,
	altKey: false,
	shiftKey: false,
	repeat: false,
	defaultPrevented: false,
	...mods
});

describe('frame keys', () => {
	// [what, event, in a browser, in the Linux desktop build]
	it.each([
		['⌘K', key('k', { metaKey: true }), 'search', 'search'],
		['Ctrl+K', key('k', { ctrlKey: true }), 'search', 'search'],
		['⌘K with Caps Lock', key('K', { metaKey: true }), 'search', 'search'],
		['⌘⇧K', key('K', { metaKey: true, shiftKey: true }), null, null],
		['⌘⌥K', key('k', { metaKey: true, altKey: true }), null, null],
		['⌘K held down', key('k', { metaKey: true, repeat: true }), null, null],
		['⌘K already handled', key('k', { metaKey: true, defaultPrevented: true }), null, null],
		['plain K', key('k'), null, null],
		['⌘N', key('n', { metaKey: true }), 'new-note', null],
		['Ctrl+N', key('n', { ctrlKey: true }), null, 'new-note'],
		[
			'⌘N held down and handled',
			key('n', { metaKey: true, repeat: true, defaultPrevented: true }),
			'new-note',
			null
		],
		['Ctrl+N held down', key('N', { ctrlKey: true, repeat: true }), null, 'new-note'],
		['⌘⇧N', key('N', { metaKey: true, shiftKey: true }), null, null],
		['Ctrl+Shift+N', key('N', { ctrlKey: true, shiftKey: true }), null, null],
		['⌘⌥N', key('n', { metaKey: true, altKey: true }), null, null],
		['Ctrl+⌘N', key('n', { metaKey: true, ctrlKey: true }), null, null]
	])('%s', (_, event, browser, linux) => {
		expect(frameShortcut(event, false)).toBe(browser);
		expect(frameShortcut(event, true)).toBe(linux);
	});

	it('hints at the keys of the build', () => {
		expect(keyHints(false)).toEqual({ search: '⌘K', newNote: '⌘N' });
		expect(keyHints(true)).toEqual({ search: 'Ctrl+K', newNote: 'Ctrl+N' });
	});
});

describe('clicks on links to a new note', () => {
	document.body.innerHTML = `
		<a id="new" href="/notes/new"><span id="inner">New</span> note</a>
		<a id="full" href="http://localhost/notes/new">absolute</a>
		<a id="other" href="/notes">notes</a>
		<button id="button">not a link</button>`;
	const plain = {
		button: 0,
		metaKey: false,
		ctrlKey: false,
		altKey: false,
		shiftKey: false,
		defaultPrevented: false
	};
	const at = (id: string) => document.getElementById(id);

	it.each([
		['a plain click on the link', plain, 'new', true],
		['a click on an element inside the link', plain, 'inner', true],
		["a click on the link's text", plain, 'text', true],
		['a ⌘-click', { ...plain, metaKey: true }, 'new', false],
		['a Ctrl-click', { ...plain, ctrlKey: true }, 'new', false],
		['a Shift-click', { ...plain, shiftKey: true }, 'new', false],
		['a middle click', { ...plain, button: 1 }, 'new', false],
		['a click already handled', { ...plain, defaultPrevented: true }, 'new', false],
		['a link written out in full', plain, 'full', false],
		['another link', plain, 'other', false],
		['a button', plain, 'button', false]
	])('%s', (_, event, target, expected) => {
		const element = target === 'text' ? at('new')!.lastChild : at(target);
		expect(isNewNoteClick(event, element)).toBe(expected);
	});
});
