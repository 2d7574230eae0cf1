// Which notes go with a turn, how they fit the token budget, and the text of the turn itself.
import type { ChatMessage } from './client';
import type { ConversationRef } from './store';
import type { VerbId } from './verbs';

export const CHARS_PER_TOKEN = 4;
const NOTE_OVERHEAD_TOKENS = 4;
const MIN_CUT_TOKENS = 120;
const CUT_AT_LINE_BEYOND = 0.7;
export const ASK_SEARCH_HITS = 5;
export const TRUNCATION_MARK = '[… note truncated to fit the context budget]';

export type ContextReason = 'open' | 'mention' | 'previous' | 'search';

export interface ContextEntry {
	noteId: string;
	title: string;
	reason: ContextReason;
	score?: number;
}

export interface PackCandidate {
	noteId: string;
	title: string;
	body: string;
	pinned: boolean;
	score?: number;
}

export interface PackedNote {
	noteId: string;
	title: string;
	body: string;
	tokens: number;
	truncated: boolean;
}

export interface ContextInputs {
	verb: VerbId;
	openNoteId: string | null;
	mentions: readonly string[];
	excluded: readonly string[];
	/** The references of the open conversation, oldest first. */
	refs: readonly ConversationRef[];
	draft: string;
	noteExists(id: string): boolean;
	noteTitle(id: string): string;
	search(query: string, limit: number): { id: string; score: number }[];
}

export function planContext(input: ContextInputs): ContextEntry[] {
	const entries: ContextEntry[] = [];
	const seen = new Set<string>();
	const add = (noteId: string | null, reason: ContextReason, score?: number) => {
		if (!noteId || seen.has(noteId) || input.excluded.includes(noteId)) return;
		if (!input.noteExists(noteId)) return;
		seen.add(noteId);
		const entry: ContextEntry = { noteId, title: input.noteTitle(noteId), reason };
		if (score !== undefined) entry.score = score;
		entries.push(entry);
	};
	if (input.verb === 'summarise') {
		add(input.openNoteId, 'open');
		for (const id of input.mentions) add(id, 'mention');
		return entries;
	}
	for (const id of input.mentions) add(id, 'mention');
	add(input.openNoteId, 'open');
	for (const ref of input.refs) if (ref.kind === 'context') add(ref.noteId, 'previous');
	if (input.verb === 'ask') {
		for (const hit of input.search(input.draft, ASK_SEARCH_HITS)) add(hit.id, 'search', hit.score);
	}
	return entries;
}

export const estimateTokens = (text: string): number => Math.ceil(text.length / CHARS_PER_TOKEN);

export function truncateToTokens(body: string, tokens: number): string {
	const allowed = tokens * CHARS_PER_TOKEN;
	if (body.length <= allowed) return body;
	let cut = body.slice(0, allowed);
	const lineBreak = cut.lastIndexOf('\n');
	if (lineBreak > allowed * CUT_AT_LINE_BEYOND) cut = cut.slice(0, lineBreak);
	return cut.trimEnd();
}

export function packContext(candidates: readonly PackCandidate[], budget: number): PackedNote[] {
	// A stable sort keeps equal scores in their order.
	const ordered = [
		...candidates.filter((c) => c.pinned),
		...candidates.filter((c) => !c.pinned).sort((a, b) => (b.score ?? 0) - (a.score ?? 0))
	];
	let room = Math.max(0, Math.trunc(budget));
	const seen = new Set<string>();
	const packed: PackedNote[] = [];
	for (const candidate of ordered) {
		if (seen.has(candidate.noteId)) continue;
		seen.add(candidate.noteId);
		if (room <= 0) break;
		const head = estimateTokens(candidate.title) + NOTE_OVERHEAD_TOKENS;
		const cost = head + estimateTokens(candidate.body);
		const { noteId, title } = candidate;
		if (cost <= room) {
			packed.push({ noteId, title, body: candidate.body, tokens: cost, truncated: false });
			room -= cost;
			continue;
		}
		const bodyRoom = room - head;
		if (bodyRoom < MIN_CUT_TOKENS) continue;
		const body = truncateToTokens(candidate.body, bodyRoom);
		const tokens = head + estimateTokens(body);
		packed.push({ noteId, title, body, tokens, truncated: true });
		room -= tokens;
	}
	return packed;
}

export const escapeAttribute = (text: string): string =>
	text.replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function noteBlocks(notes: readonly PackedNote[]): string {
	return notes
		.map((note) => {
			const mark = note.truncated ? `\n\n${TRUNCATION_MARK}` : '';
			return `<note title="${escapeAttribute(note.title)}">\n${note.body}${mark}\n</note>`;
		})
		.join('\n\n');
}

export interface PromptNote {
	title: string;
	body: string;
}

const tagged = (tag: string, title: string | null, body: string): string =>
	`<${tag}${title === null ? '' : ` title="${escapeAttribute(title)}"`}>\n${body}\n</${tag}>`;

/** The text of the newest user turn: the instruction with its material. */
export function buildPrompt(
	verb: VerbId,
	instruction: string,
	selection: string | null,
	openNote: PromptNote | null,
	notes: readonly PackedNote[]
): string {
	const text = instruction.trim();
	const parts: string[] = [];
	const notesPart = notes.length > 0 ? `<notes>\n${noteBlocks(notes)}\n</notes>` : null;
	const lead = (what: string) => `${what}${text ? `. ${text}` : '.'}`;
	if (verb === 'summarise') {
		if (selection !== null) {
			parts.push(lead('Summarise this selection'), tagged('selection', null, selection));
		} else if (openNote) {
			parts.push(lead('Summarise this note'), tagged('note', openNote.title, openNote.body));
		} else {
			parts.push(text || 'Summarise the notes below.');
		}
		if (notesPart) parts.push(notesPart);
		return parts.join('\n\n');
	}
	if (notesPart) parts.push(notesPart);
	if (verb === 'write' && openNote) parts.push(tagged('open-note', openNote.title, openNote.body));
	if (verb === 'write' && selection !== null) parts.push(tagged('selection', null, selection));
	parts.push(text);
	return parts.join('\n\n');
}

/** Consecutive messages of one role become one, as the providers want turns to alternate. */
export function mergeTurns(messages: readonly ChatMessage[]): ChatMessage[] {
	const merged: ChatMessage[] = [];
	for (const message of messages) {
		const last = merged.at(-1);
		if (last && last.role === message.role) last.content += `\n\n${message.content}`;
		else merged.push({ role: message.role, content: message.content });
	}
	return merged;
}
