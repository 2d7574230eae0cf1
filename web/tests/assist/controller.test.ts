// The controller over a real conversation store (SQLite), real note documents (yjs) and the
// real command adapter, with a shell that answers chats when the test says so.
import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { closeNoteDocument, hasNoteDocument, openNoteDocument, readNoteTextOnce } from '$lib/notes';

import { normalizeAssistSettings } from '$lib/assist/settings';
import type { AssistController } from '$lib/assist/controller.svelte';
import { ControllerFixture, newNote, settle } from './controller-fixture';

let f: ControllerFixture;
beforeEach(() => {
	f = new ControllerFixture();
});
afterEach(() => f.dispose());

describe('sending', () => {
	it('a second send right after the first starts no second request', async () => {
		const c = await f.ready();
		c.draft = 'What does the tent cost?';
		const first = c.send();
		const second = c.send();
		const chat = await f.waitForChat();
		chat.answer('200.');
		await Promise.all([first, second]);
		expect(f.chats).toHaveLength(1);
		expect((await f.store().listMessages(c.current!.id)).map((m) => m.role)).toEqual([
			'user',
			'assistant'
		]);
	});

	it('a stop that comes after the answer finished stores no answer and shows nothing', async () => {
		const c = await f.ready();
		c.draft = 'Anything?';
		const sending = c.send();
		const chat = await f.waitForChat();
		chat.token('Partial');
		chat.answer('Partial answer');
		c.cancel();
		await sending;
		expect((await f.store().listMessages(c.current!.id)).map((m) => m.content)).toEqual([
			'Anything?'
		]);
		expect(c.error).toBe('');
		expect(c.streaming).toBeNull();
	});

	it('Stop keeps the question without an answer, without an error, and tells the shell', async () => {
		const c = await f.ready();
		c.draft = 'Long one';
		const sending = c.send();
		const chat = await f.waitForChat();
		chat.token('Once upon');
		expect(c.streaming).toBe('Once upon');
		c.cancel();
		chat.token(' a time');
		chat.fail('cancelled');
		await sending;
		expect(f.cancels).toHaveLength(1);
		expect(c.messages.map((m) => m.content)).toEqual(['Long one']);
		expect(c.error).toBe('');
		expect(c.streaming).toBeNull();
	});

	it('a failure of the provider becomes the error line, the question stays', async () => {
		const c = await f.ready();
		c.draft = 'Hello';
		const sending = c.send();
		(await f.waitForChat()).fail('api.anthropic.com rejected the API key (401 Unauthorized).');
		await sending;
		expect(c.error).toBe('api.anthropic.com rejected the API key (401 Unauthorized).');
		expect(c.messages).toHaveLength(1);
	});

	it.each([
		['not in the desktop build', { available: false }, 'Assist is available in the desktop app.'],
		[
			'without a key',
			{ hasKey: async () => false },
			'Set up a provider in Settings → Assist first.'
		]
	])('%s the send shows why', async (_what, patch, text) => {
		const c = await f.ready(patch);
		c.draft = 'Hello';
		await c.send();
		expect(c.error).toBe(text);
		expect(f.chats).toEqual([]);
	});

	it('asks for the privacy notice first and keeps the text', async () => {
		f.stored = normalizeAssistSettings({ provider: 'anthropic' });
		const c = await f.ready();
		c.draft = 'Hello';
		await c.send();
		expect(c.privacyPrompt).toBe(true);
		expect(c.draft).toBe('Hello');
		await c.acknowledgePrivacy();
		expect(f.stored.privacyAcknowledged).toBe(true);
		expect(c.privacyPrompt).toBe(false);
	});
});

describe('the verbs', () => {
	it('Summarise of a selection sends the selection only and names the conversation after the note', async () => {
		f.open = { id: 'trip', selection: [7, 15], caret: 15 };
		const c = await f.ready();
		const running = c.runVerb('summarise');
		const chat = await f.waitForChat();
		const prompt = chat.request.messages.at(-1)!.content;
		expect(prompt).toBe('Summarise this selection.\n\n<selection>\nPack the\n</selection>');
		expect(chat.request.system).toContain('Summarise the material the user provides.');
		chat.answer('- Tent and stove\n\n');
		await running;
		expect(c.current?.title).toBe('Summary of Trip');
		expect(c.messages.map((m) => m.content)).toEqual([
			'Summarise the selection in Trip',
			'- Tent and stove'
		]);
		expect((await f.store().listRefs('local')).map((r) => `${r.noteId}:${r.kind}`)).toEqual([
			'trip:origin',
			'trip:context'
		]);
	});

	it('Write sends the open note as its own block, never also as context', async () => {
		const c = await f.ready();
		c.verb = 'write';
		c.mention('budget');
		c.draft = 'A packing list';
		const sending = c.send();
		const chat = await f.waitForChat();
		const prompt = chat.request.messages.at(-1)!.content;
		expect(prompt).toContain(
			'<open-note title="Trip">\n# Trip\nPack the tent and the stove.\n</open-note>'
		);
		expect(prompt).toContain('<note title="Budget">');
		expect(prompt).not.toContain('<note title="Trip">');
		chat.answer('- tent');
		await sending;
		const refs = (await f.store().listRefs('local')).filter((r) => r.kind === 'context');
		expect(refs.map((r) => r.noteId).sort()).toEqual(['budget', 'trip']);
	});

	it('Ask sends the open note pinned with the search hits, and later turns carry the history', async () => {
		const c = await f.ready();
		c.draft = 'tent';
		const first = c.send();
		const chat = await f.waitForChat();
		const prompt = chat.request.messages.at(-1)!.content;
		expect(prompt).toMatch(
			/^<notes>\n<note title="Trip">[\s\S]*<note title="Budget">[\s\S]*<\/notes>\n\ntent$/
		);
		chat.answer('200');
		await first;

		c.draft = 'And the stove?';
		const second = c.send();
		const next = await f.waitForChat(2);
		expect(next.request.messages.slice(0, 2)).toEqual([
			{ role: 'user', content: 'tent' },
			{ role: 'assistant', content: '200' }
		]);
		next.answer('Unknown');
		await second;
	});

	it('a conversation keeps its provider and model after the settings change', async () => {
		const c = await f.ready();
		c.draft = 'one';
		const first = c.send();
		(await f.waitForChat()).answer('a');
		await first;
		await c.saveSettings({ provider: 'openai' });
		expect(f.stored.model).toBe('claude-opus-5');
		c.draft = 'two';
		const second = c.send();
		const chat = await f.waitForChat(2);
		expect([chat.request.provider, chat.request.model]).toEqual(['anthropic', 'claude-opus-5']);
		chat.answer('b');
		await second;
	});

	it.each([
		['not set up', { hasKey: async () => false }, 'Set up a provider in Settings → Assist first.'],
		['with nothing to summarise', {}, 'Select some text or open a note to summarise.']
	] as const)(
		'Summarise %s makes no conversation, however often it is pressed',
		async (what, patch, error) => {
			if (what === 'with nothing to summarise') f.open = null;
			const c = await f.ready(patch);
			await c.runVerb('summarise');
			await c.runVerb('summarise');
			expect(c.error).toBe(error);
			expect(c.current).toBeNull();
			expect(await f.store().listConversations('local')).toEqual([]);
			expect(f.chats).toEqual([]);
		}
	);

	it('Summarise with nothing open and nothing mentioned says so', async () => {
		f.open = null;
		const c = await f.ready();
		c.verb = 'summarise';
		await c.send();
		expect(c.error).toBe('Select some text or open a note to summarise.');
	});
});

describe('answers', () => {
	async function answered(content: string): Promise<AssistController> {
		const c = await f.ready();
		c.draft = 'q';
		const sending = c.send();
		(await f.waitForChat()).answer(content);
		await sending;
		return c;
	}

	it.each([
		[
			'replace-selection without a selection goes to the caret',
			{ selection: null, caret: 7 },
			'replace-selection',
			'# Trip\nX\nYPack'
		],
		[
			'replace-selection replaces',
			{ selection: [7, 11] as [number, number], caret: 11 },
			'replace-selection',
			'# Trip\nX\nY the'
		],
		[
			'cursor without an editor appends',
			{ selection: null, caret: null },
			'cursor',
			'stove.\n\nX\nY'
		]
	] as const)('%s', async (_what, editor, mode, expected) => {
		const c = await answered('X\nY\n');
		f.open = { id: 'trip', ...editor };
		await c.insert(c.messages[1], mode);
		expect(f.notes.get('trip')!.text.toString()).toContain(expected);
		expect(f.edited.at(-1)).toEqual({ noteId: 'trip', title: 'Trip' });
		expect(
			(await f.store().listRefs('local')).some((r) => r.noteId === 'trip' && r.kind === 'output')
		).toBe(true);
	});

	it('inserts nothing into a note shared read-only, and asks for a note when none is open', async () => {
		const c = await answered('X');
		f.open = { id: 'shared', selection: null, caret: 0 };
		await c.insert(c.messages[1], 'cursor');
		expect(f.notes.get('shared')!.text.toString()).toBe('# Shared\nread only');
		f.open = null;
		await c.insert(c.messages[1], 'cursor');
		expect(c.error).toBe('Open a note to insert into.');
	});

	it.each([
		['an answer with a heading is the note', '## Packing\n- tent\n', '## Packing\n- tent'],
		['otherwise the conversation’s title heads it', '- tent', '# q\n\n- tent']
	])('new note: %s', async (_what, answer, text) => {
		const c = await answered(answer);
		await c.newNoteFrom(c.messages[1]);
		const id = f.shown[0];
		expect(f.notes.get(id)!.text.toString()).toBe(text);
		expect((await f.store().listRefs('local')).find((r) => r.noteId === id)?.kind).toBe('output');
	});

	it('a new note from an answer gives its document back once the note page has it', async () => {
		let id = '';
		const c = await f.ready({
			createNote: () => (id = `answer-note-${crypto.randomUUID()}`),
			setNoteTitle: () => {},
			openNoteDocument,
			closeNoteDocument: (note) => closeNoteDocument(note as ReturnType<typeof openNoteDocument>),
			// The note page opens the note on its own hold and closes it when the user leaves.
			showNote: async (shown) => {
				const page = openNoteDocument(shown);
				await page.whenSynced;
				f.shown.push(shown);
				pageHold = page;
			}
		});
		let pageHold: ReturnType<typeof openNoteDocument> | null = null;
		c.draft = 'q';
		const sending = c.send();
		(await f.waitForChat()).answer('## Packing\n- tent');
		await sending;
		await c.newNoteFrom(c.messages[1]);
		expect(f.shown).toEqual([id]);
		expect(hasNoteDocument(id)).toBe(true);
		await closeNoteDocument(pageHold!);
		// No hold is left: the note is closed, and its text is in its store.
		expect(hasNoteDocument(id)).toBe(false);
		expect(await readNoteTextOnce(id)).toBe('## Packing\n- tent');
	});

	it('a note that leaves the index loses its references', async () => {
		const c = await answered('X');
		expect(c.chipsFor(c.current!.id).ids).toContain('trip');
		f.notes.delete('trip');
		f.removeNote('trip');
		for (let i = 0; i < 20 && c.refs.some((r) => r.noteId === 'trip'); i++) await settle();
		expect(c.refs.some((r) => r.noteId === 'trip')).toBe(false);
		expect(c.noteTitle('trip')).toBe('Deleted note');
	});
});

describe('the composer’s notes', () => {
	it('suggests search hits first, then titles that hold the query, only notes that exist', async () => {
		f.notes.set('tent-list', newNote('# Gear\nnothing here', 'Tent list'));
		const c = await f.ready();
		expect(c.noteSuggestions(' TENT ').map((n) => n.id)).toEqual(['trip', 'budget', 'tent-list']);
		expect(c.noteSuggestions('', 2).map((n) => n.id)).toEqual(['trip', 'budget']);
	});

	it('a removed chip stays out of the next turn although a search would bring it back', async () => {
		const c = await f.ready();
		c.draft = 'tent';
		expect(c.plannedContext.map((e) => `${e.noteId}:${e.reason}`)).toEqual([
			'trip:open',
			'budget:search'
		]);
		c.excludeNote('budget');
		c.mention('budget');
		c.excludeNote('budget');
		expect(c.plannedContext.map((e) => e.noteId)).toEqual(['trip']);
		const sending = c.send();
		const chat = await f.waitForChat();
		expect(chat.request.messages.at(-1)!.content).not.toContain('Budget');
		chat.answer('ok');
		await sending;
	});
});

describe('testConnection', () => {
	it.each([
		[
			'compatible, no model list and no model',
			{ provider: 'compatible', baseUrl: 'http://127.0.0.1:1', model: '' },
			'Enter a model name to test with.'
		],
		['another provider whose list fails', { provider: 'openai' }, 'Could not connect to 127.0.0.1.']
	])('%s', async (_what, settings, message) => {
		f.stored = normalizeAssistSettings(settings);
		const c = await f.ready();
		expect(await c.testConnection()).toEqual({ ok: false, message, models: [] });
	});

	it('a compatible server without a list is asked for one token', async () => {
		f.stored = normalizeAssistSettings({
			provider: 'compatible',
			baseUrl: 'http://127.0.0.1:1',
			model: 'llama'
		});
		const c = await f.ready();
		const testing = c.testConnection();
		const chat = await f.waitForChat();
		expect(chat.request).toMatchObject({
			model: 'llama',
			system: '',
			messages: [{ role: 'user', content: 'Hi' }],
			maxTokens: 1
		});
		chat.answer('H');
		expect(await testing).toEqual({ ok: true, message: 'Connected. llama answered.', models: [] });
	});
});
