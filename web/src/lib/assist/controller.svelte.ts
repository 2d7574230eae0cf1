// The assistant's whole state in the page and every action on it. One instance serves the
// panel, the shortcuts, the note page's button and the settings card.
import type { EditorView } from '@codemirror/view';
import type * as Y from 'yjs';
import { titleFromMarkdown } from '$lib/notes';
import { AssistCancelled, isCancelled, type AssistClient, type ChatMessage } from './client';
import { packContext, planContext, buildPrompt, mergeTurns, type ContextEntry } from './context';
import {
	chipNoteIds,
	conversationTitle,
	recentConversations,
	relatedConversations,
	relativeTime
} from './conversations';
import { insertAnswer, type InsertMode } from './insertion';
import { defaultAssistSettings, type AssistSettings, type ProviderId } from './settings';
import type {
	ConversationRecord,
	ConversationRef,
	MessageRecord,
	SqliteAssistStore
} from './store';
import { verbEntry, type VerbId } from './verbs';

export const WORKSPACE_ID = 'local';
export const UNAVAILABLE = 'Assist is available in the desktop app.';
export const NOT_CONFIGURED = 'Set up a provider in Settings → Assist first.';
export const NOTHING_TO_SUMMARISE = 'Select some text or open a note to summarise.';
export const NO_NOTE_TO_INSERT = 'Open a note to insert into.';
export const COPY_FAILED = 'Could not copy to the clipboard.';
export const DELETED_NOTE = 'Deleted note';
const START_FAILED = 'Assist could not start.';
const MAX_TOKENS = 4096;
const SUGGESTION_LIMIT = 8;

/** The note open in the note page, as the assistant reads it. */
export interface OpenNoteSource {
	readonly active: { noteId: string; text: Y.Text; getView: () => EditorView | null } | null;
	readonly title: string;
	readonly noteId: string | null;
	selection(): { from: number; to: number; text: string } | null;
	cursor(): number | null;
}

/** A note's document held open by the assistant. */
export interface HeldNote {
	text: Y.Text;
	whenSynced: Promise<void>;
}

/** Everything the controller uses from the rest of the page. */
export interface AssistDeps {
	available: boolean;
	loadSettings(workspaceId: string): Promise<AssistSettings>;
	saveSettings(workspaceId: string, value: unknown): Promise<AssistSettings>;
	hasKey(workspaceId: string, provider: string): Promise<boolean>;
	setKey(workspaceId: string, provider: string, key: string): Promise<void>;
	deleteKey(workspaceId: string, provider: string): Promise<void>;
	openStore(): Promise<SqliteAssistStore>;
	createClient(workspaceId: string, settings: AssistSettings): AssistClient;
	acquireSearchIndex(): () => void;
	search(query: string, limit: number): { id: string; title: string; score: number }[];
	onIndexedNoteRemoved(listener: (id: string) => void): () => void;
	scheduleSearchUpdate(id: string, title: string, body: string): void;
	onIndexChange(callback: () => void): () => void;
	getNote(id: string): { title: string; role?: string } | undefined;
	listNotes(): { id: string; title: string }[];
	setNoteTitle(id: string, title: string): void;
	updateNote(id: string, patch: { title: string }): void;
	createNote(): string;
	openNoteDocument(id: string): HeldNote;
	/** Gives back the hold `openNoteDocument` took. */
	closeNoteDocument(note: HeldNote): Promise<void>;
	readNoteTextOnce(id: string): Promise<string>;
	recordEdited(note: { noteId: string; title: string }): void;
	mirrorNote(id: string, title: string, content: string): Promise<void>;
	activeNote: OpenNoteSource;
	/** Goes to the note's page (without focusing its editor). */
	showNote(id: string): Promise<void>;
	writeClipboard(text: string): Promise<void>;
}

export interface ConnectionTest {
	ok: boolean;
	message: string;
	models: string[];
}

/** What a failure shows in the panel. */
export function errorText(failure: unknown): string {
	if (failure instanceof Error) return failure.message;
	if (typeof failure === 'string') return failure;
	return 'Something went wrong.';
}

const withoutTrailingBreaks = (text: string) => text.replace(/(\r?\n)+$/, '');
const ATX_HEADING = /^ {0,3}#{1,6}\s+\S/;

/** One turn as the user sent it, taken at the press. */
interface Turn {
	instruction: string;
	verb: VerbId;
	selection: { from: number; to: number; text: string } | null;
	active: { noteId: string; text: Y.Text } | null;
	openNote: { id: string; title: string; body: string } | null;
	planned: ContextEntry[];
	/** The conversation shown at the press, or null for a new one. */
	conversation: ConversationRecord | null;
	settings: AssistSettings;
	shown: number;
	draft: string;
	mentions: string[];
	excluded: string[];
}

export class AssistController {
	readonly available: boolean;
	readonly workspaceId = WORKSPACE_ID;

	open = $state(false);
	ready = $state(false);
	settings = $state.raw<AssistSettings>(defaultAssistSettings());
	hasKey = $state(false);
	conversations = $state.raw<ConversationRecord[]>([]);
	refs = $state.raw<ConversationRef[]>([]);
	current = $state.raw<ConversationRecord | null>(null);
	messages = $state.raw<MessageRecord[]>([]);
	verb = $state<VerbId>('ask');
	draft = $state('');
	mentions = $state.raw<string[]>([]);
	excluded = $state.raw<string[]>([]);
	focusRequest = $state(0);
	streaming = $state<string | null>(null);
	error = $state('');
	privacyPrompt = $state(false);

	// Bumped on every change of the note index, so titles and the context plan follow it.
	#indexVersion = $state(0);

	readonly #deps: AssistDeps;
	#store: SqliteAssistStore | null = null;
	#starting: Promise<void> | null = null;
	// The send under way, from the moment it starts: every stop aborts it.
	#running: AbortController | null = null;
	// Counts the switches of what the panel shows (a conversation, the list): what an earlier
	// switch or send was still loading is not shown over a later one.
	#shown = 0;
	#releaseSearch: (() => void) | null = null;
	#stopRemovals: (() => void) | null = null;
	#stopIndex: (() => void) | null = null;

	configured = $derived.by(() => {
		const { provider, baseUrl, model } = this.settings;
		if (model.trim() === '') return false;
		return provider === 'compatible' ? baseUrl.trim() !== '' : this.hasKey;
	});

	related = $derived.by(() =>
		relatedConversations(this.conversations, this.refs, this.#deps.activeNote.noteId)
	);

	recent = $derived(
		recentConversations(
			this.conversations,
			this.related.map((c) => c.id)
		)
	);

	plannedContext: ContextEntry[] = $derived.by(() => {
		void this.#indexVersion;
		const current = this.current;
		return planContext({
			verb: this.verb,
			openNoteId: this.#deps.activeNote.noteId,
			mentions: this.mentions,
			excluded: this.excluded,
			refs: current ? this.refs.filter((ref) => ref.conversationId === current.id) : [],
			draft: this.draft,
			noteExists: (id) => this.noteExists(id),
			noteTitle: (id) => this.noteTitle(id),
			search: (query, limit) => this.#deps.search(query, limit)
		});
	});

	/** A request is being prepared or streams. */
	get busy(): boolean {
		return this.streaming !== null;
	}

	constructor(deps: AssistDeps) {
		this.#deps = deps;
		this.available = deps.available;
	}

	init(): Promise<void> {
		this.#starting ??= this.#init();
		return this.#starting;
	}

	async #init(): Promise<void> {
		const d = this.#deps;
		if (!this.available) {
			this.ready = true;
			return;
		}
		try {
			this.settings = await d.loadSettings(this.workspaceId);
			this.hasKey = await d.hasKey(this.workspaceId, this.settings.provider).catch(() => false);
			this.#store = await d.openStore();
			this.#releaseSearch = d.acquireSearchIndex();
			this.#stopRemovals = d.onIndexedNoteRemoved((id) => void this.#noteRemoved(id));
			this.#stopIndex = d.onIndexChange(() => this.#indexVersion++);
			await this.#refresh();
		} catch (failure) {
			this.error =
				(failure instanceof Error ? failure.message : String(failure ?? '')) || START_FAILED;
		}
		this.ready = true;
	}

	dispose(): void {
		this.cancel();
		this.#releaseSearch?.();
		this.#releaseSearch = null;
		this.#stopRemovals?.();
		this.#stopRemovals = null;
		this.#stopIndex?.();
		this.#stopIndex = null;
	}

	async #requireStore(): Promise<SqliteAssistStore> {
		await this.init();
		if (!this.#store) throw new Error(UNAVAILABLE);
		return this.#store;
	}

	async #refresh(): Promise<void> {
		const store = this.#store;
		if (!store) return;
		const [conversations, refs] = await Promise.all([
			store.listConversations(this.workspaceId),
			store.listRefs(this.workspaceId)
		]);
		this.conversations = conversations;
		this.refs = refs;
		const id = this.current?.id;
		this.current = id ? (conversations.find((c) => c.id === id) ?? null) : null;
		if (!this.current) this.messages = [];
	}

	async #noteRemoved(noteId: string): Promise<void> {
		try {
			await this.#store?.removeRefsForNote(noteId);
			await this.#refresh();
		} catch {
			// The references go with the next removal or stay harmlessly.
		}
	}

	// Panel and verbs

	toggle(): void {
		if (this.open) this.closePanel();
		else this.openPanel();
	}

	openPanel(): void {
		this.open = true;
		void this.init();
	}

	closePanel(): void {
		this.cancel();
		this.open = false;
	}

	async runVerb(verb: VerbId): Promise<void> {
		this.openPanel();
		this.verb = verb;
		if (verb !== 'summarise') {
			this.focusRequest++;
			return;
		}
		// In a new conversation, which is made only once the turn is sent: a summary that cannot
		// be sent leaves none behind.
		this.backToList();
		this.mentions = [];
		this.excluded = [];
		await this.init();
		await this.send();
	}

	// Settings and keys

	async saveSettings(patch: Partial<AssistSettings>): Promise<void> {
		const d = this.#deps;
		this.settings = await d.saveSettings(this.workspaceId, { ...this.settings, ...patch });
		if (patch.provider !== undefined) {
			this.hasKey = await d.hasKey(this.workspaceId, this.settings.provider).catch(() => false);
		}
	}

	async saveKey(key: string): Promise<void> {
		await this.#deps.setKey(this.workspaceId, this.settings.provider, key);
		this.hasKey = key.trim() !== '';
	}

	async clearKey(): Promise<void> {
		await this.#deps.deleteKey(this.workspaceId, this.settings.provider);
		this.hasKey = false;
	}

	async acknowledgePrivacy(): Promise<void> {
		await this.saveSettings({ privacyAcknowledged: true });
		this.privacyPrompt = false;
	}

	async testConnection(): Promise<ConnectionTest> {
		const settings = this.settings;
		const client = this.#deps.createClient(this.workspaceId, settings);
		try {
			const models = await client.listModels();
			const n = models.length;
			if (n > 0) {
				return {
					ok: true,
					message: `Connected. ${n} model${n === 1 ? '' : 's'} available.`,
					models
				};
			}
		} catch (failure) {
			if (settings.provider !== 'compatible') {
				return { ok: false, message: errorText(failure), models: [] };
			}
		}
		// Some compatible servers list no models; one token of a chat shows whether it answers.
		if (settings.model.trim() === '') {
			return { ok: false, message: 'Enter a model name to test with.', models: [] };
		}
		try {
			await client.chat(
				{
					model: settings.model,
					system: '',
					messages: [{ role: 'user', content: 'Hi' }],
					maxTokens: 1
				},
				undefined,
				new AbortController().signal
			);
			return { ok: true, message: `Connected. ${settings.model} answered.`, models: [] };
		} catch (failure) {
			return { ok: false, message: errorText(failure), models: [] };
		}
	}

	// Conversations

	async openConversation(id: string): Promise<void> {
		this.cancel();
		const shown = ++this.#shown;
		const store = await this.#requireStore();
		const conversation = (await store.getConversation(id)) ?? null;
		const messages = conversation ? await store.listMessages(id) : [];
		// A later switch wins; the conversation and its own messages come in together.
		if (shown !== this.#shown) return;
		this.current = conversation;
		this.messages = messages;
		this.error = '';
		this.excluded = [];
	}

	backToList(): void {
		this.cancel();
		this.#shown++;
		this.current = null;
		this.messages = [];
		this.error = '';
	}

	async newConversation(): Promise<ConversationRecord> {
		this.cancel();
		const shown = ++this.#shown;
		const store = await this.#requireStore();
		const conversation = await this.#createConversation(
			store,
			this.settings,
			this.#deps.activeNote.noteId,
			null
		);
		if (shown !== this.#shown) return conversation;
		this.current = conversation;
		this.messages = [];
		this.excluded = [];
		this.mentions = [];
		this.error = '';
		await this.#refresh();
		if (shown === this.#shown) this.current = conversation;
		return conversation;
	}

	async #createConversation(
		store: SqliteAssistStore,
		settings: AssistSettings,
		origin: string | null,
		title: string | null
	): Promise<ConversationRecord> {
		const conversation = await store.createConversation({
			workspaceId: this.workspaceId,
			provider: settings.provider,
			model: settings.model,
			title
		});
		if (origin) await store.addRef(conversation.id, origin, 'origin');
		return conversation;
	}

	async renameConversation(title: string): Promise<void> {
		const current = this.current;
		if (!current) return;
		const store = await this.#requireStore();
		const trimmed = title.trim();
		if (trimmed === '') return;
		await store.updateConversation(current.id, { title: trimmed });
		await this.#refresh();
	}

	async deleteConversation(id: string): Promise<void> {
		if (this.current?.id === id) this.backToList();
		const store = await this.#requireStore();
		await store.deleteConversation(id);
		await this.#refresh();
	}

	chipsFor(conversationId: string, limit = Infinity): { ids: string[]; more: number } {
		const ids = chipNoteIds(this.refs, conversationId);
		return { ids: ids.slice(0, limit), more: Math.max(0, ids.length - limit) };
	}

	noteTitle(id: string): string {
		void this.#indexVersion;
		const note = this.#deps.getNote(id);
		return note ? note.title : DELETED_NOTE;
	}

	noteExists(id: string): boolean {
		void this.#indexVersion;
		return this.#deps.getNote(id) !== undefined;
	}

	/** Whether the note is shared with the user to read only, so nothing is inserted into it. */
	noteReadOnly(id: string): boolean {
		void this.#indexVersion;
		return this.#deps.getNote(id)?.role === 'viewer';
	}

	/** The note open in the note page, if any. */
	get openNoteId(): string | null {
		return this.#deps.activeNote.noteId;
	}

	/** Whether the open note's editor has a selection right now (not reactive). */
	hasSelection(): boolean {
		return this.#deps.activeNote.selection() !== null;
	}

	when(time: number): string {
		return relativeTime(time);
	}

	// Composer

	mention(noteId: string): void {
		if (!this.mentions.includes(noteId)) this.mentions = [...this.mentions, noteId];
		this.excluded = this.excluded.filter((id) => id !== noteId);
	}

	excludeNote(noteId: string): void {
		this.mentions = this.mentions.filter((id) => id !== noteId);
		if (!this.excluded.includes(noteId)) this.excluded = [...this.excluded, noteId];
	}

	noteSuggestions(query: string, limit = SUGGESTION_LIMIT): { id: string; title: string }[] {
		const q = query.trim().toLowerCase();
		const found: { id: string; title: string }[] = [];
		if (q !== '') {
			for (const hit of this.#deps.search(q, limit)) found.push({ id: hit.id, title: hit.title });
		}
		for (const note of this.#deps.listNotes()) {
			if (found.length >= limit) break;
			if (found.some((n) => n.id === note.id)) continue;
			if (q === '' || note.title.toLowerCase().includes(q))
				found.push({ id: note.id, title: note.title });
		}
		return found.filter((n) => this.noteExists(n.id));
	}

	cancel(): void {
		if (!this.#running) return;
		this.#running.abort();
		this.#running = null;
		// Stopped at once; what the stopped send still finishes shows nothing more.
		this.streaming = null;
	}

	async send(): Promise<void> {
		const instruction = this.draft.trim();
		const verb = this.verb;
		if (this.busy) return;
		if (instruction === '' && verb !== 'summarise') return;
		if (!this.available) {
			this.error = UNAVAILABLE;
			return;
		}
		if (!this.configured) {
			this.error = NOT_CONFIGURED;
			return;
		}
		if (!this.settings.privacyAcknowledged) {
			this.privacyPrompt = true;
			return;
		}
		// What goes out is what the user had chosen when they sent: the selection, the open note
		// and the notes planned then, in the conversation shown then.
		const d = this.#deps;
		const active = d.activeNote.active;
		const selection = d.activeNote.selection();
		const openNote =
			verb !== 'ask' && active
				? {
						id: active.noteId,
						title: d.activeNote.title || this.noteTitle(active.noteId),
						body: active.text.toString()
					}
				: null;
		const planned = this.plannedContext;
		if (verb === 'summarise' && !selection && !openNote && planned.length === 0) {
			this.error = NOTHING_TO_SUMMARISE;
			return;
		}
		const handle = new AbortController();
		this.#running = handle;
		this.streaming = '';
		const turn: Turn = {
			instruction,
			verb,
			selection,
			active: active ? { noteId: active.noteId, text: active.text } : null,
			openNote,
			planned,
			conversation: this.current,
			settings: this.settings,
			shown: this.#shown,
			draft: this.draft,
			mentions: this.mentions,
			excluded: this.excluded
		};
		try {
			await this.#send(turn, handle.signal);
		} finally {
			if (this.#running === handle) {
				this.#running = null;
				this.streaming = null;
			}
			await this.#refresh().catch(() => {});
		}
	}

	/** Whether the panel still shows what it showed when the turn was sent. */
	#showing(turn: Turn): boolean {
		return turn.shown === this.#shown;
	}

	async #send(turn: Turn, signal: AbortSignal): Promise<void> {
		const d = this.#deps;
		const { instruction, verb, selection, active, openNote } = turn;
		let store: SqliteAssistStore;
		try {
			store = await this.#requireStore();
		} catch (failure) {
			if (!signal.aborted) this.error = errorText(failure);
			return;
		}

		const entries = turn.planned.filter((entry) =>
			verb === 'summarise'
				? entry.reason !== 'open'
				: !(verb === 'write' && entry.noteId === openNote?.id)
		);
		const candidates = [];
		for (const entry of entries) {
			let body: string;
			try {
				body =
					entry.noteId === active?.noteId
						? active.text.toString()
						: await d.readNoteTextOnce(entry.noteId);
			} catch {
				continue;
			}
			if (signal.aborted) return;
			candidates.push({
				noteId: entry.noteId,
				title: entry.title,
				body,
				pinned: entry.reason !== 'search',
				score: entry.score
			});
		}
		const packed = packContext(candidates, turn.settings.contextBudget);
		// Stopped before anything was stored: the text is still in the composer.
		if (signal.aborted) return;

		let conversation: ConversationRecord;
		let history: MessageRecord[];
		try {
			const about = openNote?.title ?? 'selection';
			const fallback = verb === 'summarise' ? `Summary of ${about}` : undefined;
			const title = conversationTitle(instruction, fallback);
			if (turn.conversation) {
				conversation = turn.conversation;
				// Its history as stored, whatever the panel shows by now.
				history = await store.listMessages(conversation.id);
				if (conversation.title === null) {
					await store.updateConversation(conversation.id, { title });
					conversation = { ...conversation, title };
				}
			} else {
				conversation = await this.#createConversation(
					store,
					turn.settings,
					active?.noteId ?? null,
					title
				);
				history = [];
			}

			const noteName = openNote?.title ?? 'the note';
			const userText =
				instruction ||
				(selection ? `Summarise the selection in ${noteName}` : `Summarise ${noteName}`);
			const message = await store.addMessage({
				conversationId: conversation.id,
				role: 'user',
				content: userText
			});
			// The composer gives up only what this turn took from it: text typed after a stop stays.
			if (this.draft === turn.draft) this.draft = '';
			if (this.mentions === turn.mentions) this.mentions = [];
			if (this.excluded === turn.excluded) this.excluded = [];
			if (this.#showing(turn)) {
				this.current = conversation;
				this.messages = [...history, message];
				this.error = '';
			}

			const referenced = packed.map((note) => note.noteId);
			if (openNote && (verb === 'write' || (verb === 'summarise' && !selection))) {
				referenced.push(openNote.id);
			}
			if (active && selection) referenced.push(active.noteId);
			const unique = referenced.filter((id, i) => referenced.indexOf(id) === i);
			for (const noteId of unique) await store.addRef(conversation.id, noteId, 'context');
		} catch {
			// What was stored stays; the turn is not sent.
			return;
		}
		// Stopped after the question was stored: it stays, without an answer.
		if (signal.aborted) return;

		const prompt = buildPrompt(
			verb,
			instruction,
			selection?.text ?? null,
			openNote ? { title: openNote.title, body: openNote.body } : null,
			packed
		);
		const earlier = mergeTurns(
			history.map(({ role, content }): ChatMessage => ({ role, content }))
		);
		const messages = mergeTurns([...earlier, { role: 'user', content: prompt }]);
		const client = d.createClient(this.workspaceId, {
			...turn.settings,
			provider: conversation.provider as ProviderId
		});
		const request = {
			model: conversation.model || turn.settings.model,
			system: verbEntry(verb).system,
			messages,
			maxTokens: MAX_TOKENS
		};

		let streamed = '';
		try {
			const response = await client.chat(
				request,
				(text) => {
					if (signal.aborted) return;
					streamed += text;
					this.streaming = streamed;
				},
				signal
			);
			if (signal.aborted) throw new AssistCancelled();
			const answer = (response.content || streamed).trimEnd();
			const stored = await store.addMessage({
				conversationId: conversation.id,
				role: 'assistant',
				content: answer
			});
			if (this.current?.id === conversation.id && this.#showing(turn)) {
				this.messages = [...this.messages, stored];
			}
			await store.updateConversation(conversation.id, { updatedAt: Date.now() });
		} catch (failure) {
			if (!isCancelled(failure) && !signal.aborted) this.error = errorText(failure);
		}
	}

	// Answers

	async insert(message: MessageRecord, mode: InsertMode): Promise<void> {
		const d = this.#deps;
		const active = d.activeNote.active;
		const conversation = this.current;
		if (!active || !conversation) {
			this.error = NO_NOTE_TO_INSERT;
			return;
		}
		if (d.getNote(active.noteId)?.role === 'viewer') return;
		const store = await this.#requireStore();
		// A range is applied only to the text it was read from: an editor that is not shown, or
		// that is not in step with the note's text, has no selection and no caret here.
		const view = active.getView();
		const inStep = !view || view.state.doc.toString() === active.text.toString();
		const selection = inStep ? d.activeNote.selection() : null;
		const caret = inStep ? d.activeNote.cursor() : null;
		let how: InsertMode = mode;
		if (how === 'replace-selection' && !selection) how = 'cursor';
		if (how === 'cursor' && caret === null) how = 'append';
		const end = active.text.length;
		const range =
			how === 'replace-selection' && selection
				? selection
				: caret !== null
					? { from: caret, to: caret }
					: { from: end, to: end };
		const inserted = insertAnswer(active.text, message.content, how, range);
		if (view?.dom.isConnected) {
			const anchor = Math.min(inserted.to, view.state.doc.length);
			view.dispatch({ selection: { anchor }, scrollIntoView: true });
			view.focus();
		}
		this.#afterInsert(active.noteId, active.text.toString());
		await store.addRef(conversation.id, active.noteId, 'output');
		await store.updateConversation(conversation.id, { updatedAt: Date.now() });
		await this.#refresh();
	}

	async newNoteFrom(message: MessageRecord): Promise<void> {
		const d = this.#deps;
		const conversation = this.current;
		if (!conversation) return;
		const store = await this.#requireStore();
		const content = withoutTrailingBreaks(message.content);
		const firstLine = content.split(/\r?\n/).find((line) => line.trim() !== '') ?? '';
		const text = ATX_HEADING.test(firstLine)
			? content
			: `# ${conversation.title || conversationTitle(content)}\n\n${content}`;
		const id = d.createNote();
		const note = d.openNoteDocument(id);
		try {
			await note.whenSynced;
			insertAnswer(note.text, text, 'append', { from: 0, to: 0 });
			this.#afterInsert(id, note.text.toString());
			await store.addRef(conversation.id, id, 'output');
			await store.updateConversation(conversation.id, { updatedAt: Date.now() });
			await this.#refresh();
			await d.showNote(id);
		} finally {
			// The note page holds the note by now; this hold is given back (its store keeps the text).
			d.closeNoteDocument(note).catch(() => {});
		}
	}

	#afterInsert(id: string, text: string): void {
		const d = this.#deps;
		const title = titleFromMarkdown(text);
		d.setNoteTitle(id, title);
		d.updateNote(id, { title });
		d.recordEdited({ noteId: id, title });
		d.scheduleSearchUpdate(id, title, text);
		d.mirrorNote(id, title, text).catch(() => {});
	}

	/** Whether the answer reached the clipboard. */
	async copy(message: MessageRecord): Promise<boolean> {
		try {
			await this.#deps.writeClipboard(message.content);
			return true;
		} catch {
			this.error = COPY_FAILED;
			return false;
		}
	}
}
