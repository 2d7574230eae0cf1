// The controller over a real conversation store (SQLite through the shell's service stand-in),
// real note documents (yjs) and the real command adapter, with a shell that answers chats when
// the test says so. Any statement of the store, a note's read or the chat can be held at a
// gate, so that a test can act while a send waits there.
import * as Y from 'yjs';

import { createAssistClient, type AssistBridge } from '$lib/assist/client';
import {
	AssistController,
	type AssistDeps,
	type OpenNoteSource
} from '$lib/assist/controller.svelte';
import { normalizeAssistSettings, type AssistSettings } from '$lib/assist/settings';
import type { SqlDatabase } from '$lib/platform/sql';
import { SqliteAssistStore } from '$lib/assist/store';
import { migratedFile, openService } from './sqlite';

export interface ChatCall {
	request: {
		requestId: string;
		provider: string;
		model: string;
		system: string;
		messages: { role: string; content: string }[];
	};
	token(text: string): void;
	answer(content: string): void;
	fail(text: string): void;
}

export interface Note {
	title: string;
	text: Y.Text;
	role?: string;
}

export function newNote(content: string, title: string, role?: string): Note {
	const text = new Y.Doc().getText('content');
	text.insert(0, content);
	return { title, text, role };
}

/** Where a send can be held: a statement matching the pattern, a note's read, or the chat. */
export type GatePoint = RegExp | 'read note' | 'chat';

/** A wait that a test opens: `reached` resolves when something arrives at it. */
export class Gate {
	reached: Promise<void>;
	#arrive = () => {};
	#open = () => {};
	#opened: Promise<void>;

	constructor(readonly point: GatePoint) {
		this.reached = new Promise((resolve) => (this.#arrive = resolve));
		this.#opened = new Promise((resolve) => (this.#open = resolve));
	}

	matches(what: string): boolean {
		return typeof this.point === 'string' ? this.point === what : this.point.test(what);
	}

	/** Called by what arrives: waits until the test opens the gate. */
	pass(): Promise<void> {
		this.#arrive();
		return this.#opened;
	}

	open(): void {
		this.#open();
	}
}

export type OpenNote = { id: string; selection: [number, number] | null; caret: number | null };

export class ControllerFixture {
	readonly db = migratedFile();
	readonly service = openService(this.db.file);
	chats: ChatCall[] = [];
	cancels: string[] = [];
	shown: string[] = [];
	edited: { noteId: string; title: string }[] = [];
	gate: Gate | null = null;
	stored: AssistSettings = normalizeAssistSettings({
		provider: 'anthropic',
		privacyAcknowledged: true
	});
	notes = new Map<string, Note>([
		['trip', newNote('# Trip\nPack the tent and the stove.', 'Trip')],
		['budget', newNote('# Budget\nThe tent cost 200.', 'Budget')],
		['shared', newNote('# Shared\nread only', 'Shared', 'viewer')]
	]);
	open: OpenNote | null = { id: 'trip', selection: null, caret: null };
	removeNote: (id: string) => void = () => {};
	controller: AssistController | null = null;

	/** Holds the next send at the point until `gate.open()`. */
	holdAt(point: GatePoint): Gate {
		this.gate = new Gate(point);
		return this.gate;
	}

	async #through(what: string): Promise<void> {
		const gate = this.gate;
		if (!gate?.matches(what)) return;
		this.gate = null;
		await gate.pass();
	}

	/** The shell's SQL service, held at the gate. */
	readonly sql: SqlDatabase = {
		execute: async (query, values) => {
			await this.#through(query);
			return this.service.execute(query, values);
		},
		select: async (query, values) => {
			await this.#through(query);
			return this.service.select(query, values);
		}
	};

	readonly shell: AssistBridge = {
		invoke: <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
			if (cmd === 'assist_cancel') {
				this.cancels.push(String(args.requestId));
				return Promise.resolve(null as T);
			}
			if (cmd === 'assist_list_models') return Promise.reject('Could not connect to 127.0.0.1.');
			return new Promise<T>((resolve, reject) => {
				const channel = args.onEvent as (m: unknown) => void;
				this.chats.push({
					request: args.request as ChatCall['request'],
					token: (text) => channel({ type: 'token', text }),
					answer: (content) => resolve({ content, usage: null, stopReason: 'stop' } as T),
					fail: reject
				});
				void this.#through('chat');
			});
		},
		channel: (onMessage) => onMessage
	};

	readonly activeNote: OpenNoteSource;

	constructor() {
		// eslint-disable-next-line @typescript-eslint/no-this-alias -- read by the getters below
		const f = this;
		this.activeNote = {
			get active() {
				return f.#activeEntry();
			},
			get title() {
				return f.open ? f.notes.get(f.open.id)!.title : '';
			},
			get noteId() {
				return f.open?.id ?? null;
			},
			selection() {
				const open = f.open;
				if (!open?.selection) return null;
				const [from, to] = open.selection;
				return { from, to, text: f.notes.get(open.id)!.text.toString().slice(from, to) };
			},
			cursor: () => f.open?.caret ?? null
		};
	}

	#activeEntry() {
		if (!this.open) return null;
		return { noteId: this.open.id, text: this.notes.get(this.open.id)!.text, getView: () => null };
	}

	deps(patch: Partial<AssistDeps> = {}): AssistDeps {
		return {
			available: true,
			loadSettings: async () => this.stored,
			saveSettings: async (_w, value) => (this.stored = normalizeAssistSettings(value)),
			hasKey: async () => true,
			setKey: async () => {},
			deleteKey: async () => {},
			openStore: async () => new SqliteAssistStore(this.sql),
			createClient: (w, settings) => createAssistClient(w, settings, this.shell),
			acquireSearchIndex: () => () => {},
			search: (query) =>
				[...this.notes]
					.filter(([, n]) => n.text.toString().includes(query))
					.map(([id, n]) => ({ id, title: n.title, score: 1 })),
			onIndexedNoteRemoved: (listener) => {
				this.removeNote = listener;
				return () => {};
			},
			scheduleSearchUpdate: () => {},
			onIndexChange: () => () => {},
			getNote: (id) => this.notes.get(id),
			listNotes: () => [...this.notes].map(([id, n]) => ({ id, title: n.title })),
			setNoteTitle: (id, title) => (this.notes.get(id)!.title = title),
			updateNote: () => {},
			createNote: () => {
				const id = `new-${this.notes.size}`;
				this.notes.set(id, newNote('', 'Untitled'));
				return id;
			},
			openNoteDocument: (id) => ({
				text: this.notes.get(id)!.text,
				whenSynced: Promise.resolve()
			}),
			closeNoteDocument: async () => {},
			readNoteTextOnce: async (id) => {
				await this.#through('read note');
				return this.notes.get(id)!.text.toString();
			},
			recordEdited: (note) => this.edited.push(note),
			mirrorNote: async () => {},
			activeNote: this.activeNote,
			showNote: async (id) => void this.shown.push(id),
			writeClipboard: async () => {},
			...patch
		};
	}

	async ready(patch: Partial<AssistDeps> = {}): Promise<AssistController> {
		this.controller = new AssistController(this.deps(patch));
		await this.controller.init();
		return this.controller;
	}

	/** A second handle on the same file, for reading what was stored. */
	store(): SqliteAssistStore {
		return new SqliteAssistStore(this.service);
	}

	async waitForChat(count = 1): Promise<ChatCall> {
		for (let i = 0; i < 50 && this.chats.length < count; i++) await settle();
		return this.chats[count - 1];
	}

	dispose(): void {
		this.controller?.dispose();
		this.service.close();
		this.db.remove();
	}
}

// Not a timer: the race tests fake those.
export const settle = () => new Promise((r) => setImmediate(r));
