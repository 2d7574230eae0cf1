// The controller over a real conversation store (SQLite), real note documents (yjs) and the
// real command adapter, with a shell that answers chats when the test says so.
import * as Y from 'yjs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { createAssistClient, type AssistBridge } from '$lib/assist/client';
import {
	AssistController,
	type AssistDeps,
	type OpenNoteSource
} from '$lib/assist/controller.svelte';
import { normalizeAssistSettings, type AssistSettings } from '$lib/assist/settings';
import { SqliteAssistStore } from '$lib/assist/store';
import { migratedFile, openService, type TempDatabase } from './sqlite';

interface ChatCall {
	request: {
		provider: string;
		model: string;
		system: string;
		messages: { role: string; content: string }[];
	};
	token(text: string): void;
	answer(content: string): void;
	fail(text: string): void;
}

interface Note {
	title: string;
	text: Y.Text;
	role?: string;
}

function newNote(content: string, title: string, role?: string): Note {
	const text = new Y.Doc().getText('content');
	text.insert(0, content);
	return { title, text, role };
}

let db: TempDatabase;
let service: ReturnType<typeof openService>;
let chats: ChatCall[];
let cancels: string[];
let notes: Map<string, Note>;
let open: { id: string; selection: [number, number] | null; caret: number | null } | null;
let stored: AssistSettings;
let shown: string[];
let edited: { noteId: string; title: string }[];

const shell: AssistBridge = {
	invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
		if (cmd === 'assist_cancel') {
			cancels.push(String(args.requestId));
			return Promise.resolve(null as T);
		}
		if (cmd === 'assist_list_models') return Promise.reject('Could not connect to 127.0.0.1.');
		return new Promise<T>((resolve, reject) => {
			const channel = args.onEvent as (m: unknown) => void;
			chats.push({
				request: args.request as ChatCall['request'],
				token: (text) => channel({ type: 'token', text }),
				answer: (content) => resolve({ content, usage: null, stopReason: 'stop' } as T),
				fail: reject
			});
		});
	},
	channel: (onMessage) => onMessage
};

const activeNote: OpenNoteSource = {
	get active() {
		if (!open) return null;
		return { noteId: open.id, text: notes.get(open.id)!.text, getView: () => null };
	},
	get title() {
		return open ? notes.get(open.id)!.title : '';
	},
	get noteId() {
		return open?.id ?? null;
	},
	selection() {
		if (!open?.selection) return null;
		const [from, to] = open.selection;
		return { from, to, text: notes.get(open.id)!.text.toString().slice(from, to) };
	},
	cursor: () => open?.caret ?? null
};

function deps(patch: Partial<AssistDeps> = {}): AssistDeps {
	return {
		available: true,
		loadSettings: async () => stored,
		saveSettings: async (_w, value) => (stored = normalizeAssistSettings(value)),
		hasKey: async () => true,
		setKey: async () => {},
		deleteKey: async () => {},
		openStore: async () => new SqliteAssistStore(service),
		createClient: (w, settings) => createAssistClient(w, settings, shell),
		acquireSearchIndex: () => () => {},
		search: (query) =>
			[...notes]
				.filter(([, n]) => n.text.toString().includes(query))
				.map(([id, n]) => ({ id, title: n.title, score: 1 })),
		onIndexedNoteRemoved: (listener) => {
			removeNote = listener;
			return () => {};
		},
		scheduleSearchUpdate: () => {},
		onIndexChange: () => () => {},
		getNote: (id) => notes.get(id),
		listNotes: () => [...notes].map(([id, n]) => ({ id, title: n.title })),
		setNoteTitle: (id, title) => (notes.get(id)!.title = title),
		updateNote: () => {},
		createNote: () => {
			const id = `new-${notes.size}`;
			notes.set(id, newNote('', 'Untitled'));
			return id;
		},
		openNoteDocument: (id) => ({ text: notes.get(id)!.text, whenSynced: Promise.resolve() }),
		readNoteTextOnce: async (id) => notes.get(id)!.text.toString(),
		recordEdited: (note) => edited.push(note),
		mirrorNote: async () => {},
		activeNote,
		showNote: async (id) => void shown.push(id),
		writeClipboard: async () => {},
		...patch
	};
}

let removeNote: (id: string) => void = () => {};
let controller: AssistController;

async function ready(patch: Partial<AssistDeps> = {}): Promise<AssistController> {
	controller = new AssistController(deps(patch));
	await controller.init();
	return controller;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function waitForChat(count = 1): Promise<ChatCall> {
	for (let i = 0; i < 50 && chats.length < count; i++) await settle();
	return chats[count - 1];
}
const store = () => new SqliteAssistStore(service);

beforeEach(() => {
	db = migratedFile();
	service = openService(db.file);
	chats = [];
	cancels = [];
	shown = [];
	edited = [];
	stored = normalizeAssistSettings({ provider: 'anthropic', privacyAcknowledged: true });
	notes = new Map([
		['trip', newNote('# Trip\nPack the tent and the stove.', 'Trip')],
		['budget', newNote('# Budget\nThe tent cost 200.', 'Budget')],
		['shared', newNote('# Shared\nread only', 'Shared', 'viewer')]
	]);
	open = { id: 'trip', selection: null, caret: null };
});

afterEach(() => {
	controller?.dispose();
	service.close();
	db.remove();
});

describe('sending', () => {
	it('a second send right after the first starts no second request', async () => {
		const c = await ready();
		c.draft = 'What does the tent cost?';
		const first = c.send();
		const second = c.send();
		const chat = await waitForChat();
		chat.answer('200.');
		await Promise.all([first, second]);
		expect(chats).toHaveLength(1);
		expect((await store().listMessages(c.current!.id)).map((m) => m.role)).toEqual([
			'user',
			'assistant'
		]);
	});

	it('a stop that comes after the answer finished stores no answer and shows nothing', async () => {
		const c = await ready();
		c.draft = 'Anything?';
		const sending = c.send();
		const chat = await waitForChat();
		chat.token('Partial');
		chat.answer('Partial answer');
		c.cancel();
		await sending;
		expect((await store().listMessages(c.current!.id)).map((m) => m.content)).toEqual([
			'Anything?'
		]);
		expect(c.error).toBe('');
		expect(c.streaming).toBeNull();
	});

	it('Stop keeps the question without an answer, without an error, and tells the shell', async () => {
		const c = await ready();
		c.draft = 'Long one';
		const sending = c.send();
		const chat = await waitForChat();
		chat.token('Once upon');
		expect(c.streaming).toBe('Once upon');
		c.cancel();
		chat.token(' a time');
		chat.fail('cancelled');
		await sending;
		expect(cancels).toHaveLength(1);
		expect(c.messages.map((m) => m.content)).toEqual(['Long one']);
		expect(c.error).toBe('');
		expect(c.streaming).toBeNull();
	});

	it('a failure of the provider becomes the error line, the question stays', async () => {
		const c = await ready();
		c.draft = 'Hello';
		const sending = c.send();
		(await waitForChat()).fail('api.anthropic.com rejected the API key (401 Unauthorized).');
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
		const c = await ready(patch);
		c.draft = 'Hello';
		await c.send();
		expect(c.error).toBe(text);
		expect(chats).toEqual([]);
	});

	it('asks for the privacy notice first and keeps the text', async () => {
		stored = normalizeAssistSettings({ provider: 'anthropic' });
		const c = await ready();
		c.draft = 'Hello';
		await c.send();
		expect(c.privacyPrompt).toBe(true);
		expect(c.draft).toBe('Hello');
		await c.acknowledgePrivacy();
		expect(stored.privacyAcknowledged).toBe(true);
		expect(c.privacyPrompt).toBe(false);
	});
});

describe('the verbs', () => {
	it('Summarise of a selection sends the selection only and names the conversation after the note', async () => {
		open = { id: 'trip', selection: [7, 15], caret: 15 };
		const c = await ready();
		const running = c.runVerb('summarise');
		const chat = await waitForChat();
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
		expect((await store().listRefs('local')).map((r) => `${r.noteId}:${r.kind}`)).toEqual([
			'trip:origin',
			'trip:context'
		]);
	});

	it('Write sends the open note as its own block, never also as context', async () => {
		const c = await ready();
		c.verb = 'write';
		c.mention('budget');
		c.draft = 'A packing list';
		const sending = c.send();
		const chat = await waitForChat();
		const prompt = chat.request.messages.at(-1)!.content;
		expect(prompt).toContain(
			'<open-note title="Trip">\n# Trip\nPack the tent and the stove.\n</open-note>'
		);
		expect(prompt).toContain('<note title="Budget">');
		expect(prompt).not.toContain('<note title="Trip">');
		chat.answer('- tent');
		await sending;
		const refs = (await store().listRefs('local')).filter((r) => r.kind === 'context');
		expect(refs.map((r) => r.noteId).sort()).toEqual(['budget', 'trip']);
	});

	it('Ask sends the open note pinned with the search hits, and later turns carry the history', async () => {
		const c = await ready();
		c.draft = 'tent';
		const first = c.send();
		const chat = await waitForChat();
		const prompt = chat.request.messages.at(-1)!.content;
		expect(prompt).toMatch(
			/^<notes>\n<note title="Trip">[\s\S]*<note title="Budget">[\s\S]*<\/notes>\n\ntent$/
		);
		chat.answer('200');
		await first;

		c.draft = 'And the stove?';
		const second = c.send();
		const next = await waitForChat(2);
		expect(next.request.messages.slice(0, 2)).toEqual([
			{ role: 'user', content: 'tent' },
			{ role: 'assistant', content: '200' }
		]);
		next.answer('Unknown');
		await second;
	});

	it('a conversation keeps its provider and model after the settings change', async () => {
		const c = await ready();
		c.draft = 'one';
		const first = c.send();
		(await waitForChat()).answer('a');
		await first;
		await c.saveSettings({ provider: 'openai' });
		expect(stored.model).toBe('claude-opus-5');
		c.draft = 'two';
		const second = c.send();
		const chat = await waitForChat(2);
		expect([chat.request.provider, chat.request.model]).toEqual(['anthropic', 'claude-opus-5']);
		chat.answer('b');
		await second;
	});

	it('Summarise with nothing open and nothing mentioned says so', async () => {
		open = null;
		const c = await ready();
		c.verb = 'summarise';
		await c.send();
		expect(c.error).toBe('Select some text or open a note to summarise.');
	});
});

describe('answers', () => {
	async function answered(content: string): Promise<AssistController> {
		const c = await ready();
		c.draft = 'q';
		const sending = c.send();
		(await waitForChat()).answer(content);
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
		open = { id: 'trip', ...editor };
		await c.insert(c.messages[1], mode);
		expect(notes.get('trip')!.text.toString()).toContain(expected);
		expect(edited.at(-1)).toEqual({ noteId: 'trip', title: 'Trip' });
		expect(
			(await store().listRefs('local')).some((r) => r.noteId === 'trip' && r.kind === 'output')
		).toBe(true);
	});

	it('inserts nothing into a note shared read-only, and asks for a note when none is open', async () => {
		const c = await answered('X');
		open = { id: 'shared', selection: null, caret: 0 };
		await c.insert(c.messages[1], 'cursor');
		expect(notes.get('shared')!.text.toString()).toBe('# Shared\nread only');
		open = null;
		await c.insert(c.messages[1], 'cursor');
		expect(c.error).toBe('Open a note to insert into.');
	});

	it.each([
		['an answer with a heading is the note', '## Packing\n- tent\n', '## Packing\n- tent'],
		['otherwise the conversation’s title heads it', '- tent', '# q\n\n- tent']
	])('new note: %s', async (_what, answer, text) => {
		const c = await answered(answer);
		await c.newNoteFrom(c.messages[1]);
		const id = shown[0];
		expect(notes.get(id)!.text.toString()).toBe(text);
		expect((await store().listRefs('local')).find((r) => r.noteId === id)?.kind).toBe('output');
	});

	it('a note that leaves the index loses its references', async () => {
		const c = await answered('X');
		expect(c.chipsFor(c.current!.id).ids).toContain('trip');
		notes.delete('trip');
		removeNote('trip');
		for (let i = 0; i < 20 && c.refs.some((r) => r.noteId === 'trip'); i++) await settle();
		expect(c.refs.some((r) => r.noteId === 'trip')).toBe(false);
		expect(c.noteTitle('trip')).toBe('Deleted note');
	});
});

describe('the composer’s notes', () => {
	it('suggests search hits first, then titles that hold the query, only notes that exist', async () => {
		notes.set('tent-list', newNote('# Gear\nnothing here', 'Tent list'));
		const c = await ready();
		expect(c.noteSuggestions(' TENT ').map((n) => n.id)).toEqual(['trip', 'budget', 'tent-list']);
		expect(c.noteSuggestions('', 2).map((n) => n.id)).toEqual(['trip', 'budget']);
	});

	it('a removed chip stays out of the next turn although a search would bring it back', async () => {
		const c = await ready();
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
		const chat = await waitForChat();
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
		stored = normalizeAssistSettings(settings);
		const c = await ready();
		expect(await c.testConnection()).toEqual({ ok: false, message, models: [] });
	});

	it('a compatible server without a list is asked for one token', async () => {
		stored = normalizeAssistSettings({
			provider: 'compatible',
			baseUrl: 'http://127.0.0.1:1',
			model: 'llama'
		});
		const c = await ready();
		const testing = c.testConnection();
		const chat = await waitForChat();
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
