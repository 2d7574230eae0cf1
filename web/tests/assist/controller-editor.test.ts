// @vitest-environment jsdom
// What the assistant takes from the note page's editor, and where an answer goes, with the real
// note-page registry and a real editor bound to the note's shared text: in the raw view the
// selection and the caret count; in the preview (the editor taken off the page) there are none,
// whatever the editor last had and however the text changed since.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { AssistController } from '$lib/assist/controller.svelte';
import { createNoteEditor, type NoteEditorHandle } from '$lib/editor';
import { ActiveNote } from '$lib/note-page/active-note.svelte';
import { createPresence } from '$lib/presence';
import { ControllerFixture } from './controller-fixture';

// jsdom measures no text; scrolling the caret into view asks for it.
Range.prototype.getClientRects ??= () =>
	Object.assign([], { item: () => null }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

const TEXT = '# Trip\nPack the tent and the stove.';

let f: ControllerFixture;
let page: ActiveNote;
let editor: NoteEditorHandle;
let c: AssistController;

beforeEach(async () => {
	f = new ControllerFixture();
	const text = f.notes.get('trip')!.text;
	page = new ActiveNote();
	const parent = document.createElement('div');
	document.body.append(parent);
	editor = createNoteEditor(parent, text, createPresence(text.doc!));
	// As the note page does: the registry answers the editor it last kept.
	const kept = editor.view;
	page.set({ noteId: 'trip', text, getView: () => kept }, 'Trip');
	c = await f.ready({ activeNote: page });
});

afterEach(() => {
	editor.destroy();
	document.body.replaceChildren();
	f.dispose();
});

/** The preview replaces the editor, as a switch of the note page's mode does. */
function showPreview(): void {
	editor.view.dom.parentElement!.remove();
	editor.destroy();
}

const select = (from: number, to = from) =>
	editor.view.dispatch({ selection: { anchor: from, head: to } });
const noteText = () => f.notes.get('trip')!.text.toString();

async function answer(content: string): Promise<void> {
	c.draft = 'q';
	const sending = c.send();
	(await f.waitForChat()).answer(content);
	await sending;
}

describe('inserting an answer', () => {
	it.each([
		['raw: at the caret', 'cursor', false, `# Trip\nPack ANSWERthe tent and the stove.`],
		[
			'raw: over the selection',
			'replace-selection',
			false,
			`# Trip\nPack ANSWER tent and the stove.`
		],
		['preview: the caret mode appends', 'cursor', true, `${TEXT}\n\nANSWER`],
		['preview: replacing the selection appends', 'replace-selection', true, `${TEXT}\n\nANSWER`]
	] as const)('%s', async (_what, mode, preview, expected) => {
		await answer('ANSWER');
		select(12, 15);
		if (mode === 'cursor') select(12);
		if (preview) showPreview();
		expect(c.hasSelection()).toBe(!preview && mode === 'replace-selection');
		await c.insert(c.messages[1], mode);
		expect(noteText()).toBe(expected);
	});

	it('a selection kept from before the preview is never applied to the text a collaborator changed since', async () => {
		await answer('ANSWER');
		select(25, 29);
		showPreview();
		f.notes.get('trip')!.text.insert(0, '> ');
		await c.insert(c.messages[1], 'replace-selection');
		expect(noteText()).toBe(`> ${TEXT}\n\nANSWER`);
	});
});

describe('summarising', () => {
	it.each([
		[
			'raw with a selection sends the selection',
			false,
			'Summarise this selection.\n\n<selection>\nthe tent\n</selection>'
		],
		[
			'the preview sends the note',
			true,
			`Summarise this note.\n\n<note title="Trip">\n${TEXT}\n</note>`
		]
	])('%s', async (_what, preview, prompt) => {
		select(12, 20);
		if (preview) showPreview();
		const running = c.runVerb('summarise');
		const chat = await f.waitForChat();
		expect(chat.request.messages.at(-1)!.content).toBe(prompt);
		chat.answer('Short.');
		await running;
	});
});
