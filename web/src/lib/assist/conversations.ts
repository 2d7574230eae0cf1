// How conversations are named, dated, ordered and linked to notes in the panel.
import type { ConversationRecord, ConversationRef } from './store';

const TITLE_LENGTH = 60;
const TITLE_CUT_AT_SPACE_BEYOND = 30;
export const NEW_CONVERSATION = 'New conversation';

export function conversationTitle(text: string, fallback = NEW_CONVERSATION): string {
	const line = text.split(/\r?\n/).find((l) => l.trim() !== '');
	if (line === undefined) return fallback;
	const plain = line
		.trim()
		.replace(/^[#>*\-\s]+/, '')
		.replace(/[*_`]/g, '');
	if (plain.length <= TITLE_LENGTH) return plain;
	let head = plain.slice(0, TITLE_LENGTH);
	// `space` counts from 0: the character it stands for is number space + 1.
	const space = head.lastIndexOf(' ');
	if (space + 1 > TITLE_CUT_AT_SPACE_BEYOND) head = head.slice(0, space);
	return `${head}…`;
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

export function relativeTime(time: number, now = Date.now()): string {
	const seconds = Math.round((now - time) / 1000);
	if (seconds < 45) return 'just now';
	const minutes = Math.round(seconds / 60);
	if (minutes < 60) return `${minutes} min ago`;
	const hours = Math.round(minutes / 60);
	if (hours < 24) return `${hours} h ago`;
	const days = Math.round(hours / 24);
	if (days < 14) return `${days} d ago`;
	const date = new Date(time);
	return `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}`;
}

const KIND_RANK: Record<string, number> = { output: 0, origin: 1, context: 2 };
const rank = (kind: string): number => KIND_RANK[kind] ?? 3;
const newestFirst = (a: ConversationRecord, b: ConversationRecord) => b.updatedAt - a.updatedAt;

export function relatedConversations(
	conversations: readonly ConversationRecord[],
	refs: readonly ConversationRef[],
	noteId: string | null
): ConversationRecord[] {
	if (!noteId) return [];
	const strongest = new Map<string, number>();
	for (const ref of refs) {
		if (ref.noteId !== noteId) continue;
		strongest.set(
			ref.conversationId,
			Math.min(strongest.get(ref.conversationId) ?? 3, rank(ref.kind))
		);
	}
	return conversations
		.filter((c) => strongest.has(c.id))
		.sort((a, b) => (strongest.get(a.id) ?? 3) - (strongest.get(b.id) ?? 3) || newestFirst(a, b));
}

export function recentConversations(
	conversations: readonly ConversationRecord[],
	leaveOut: readonly string[]
): ConversationRecord[] {
	return conversations.filter((c) => !leaveOut.includes(c.id)).sort(newestFirst);
}

/** The notes a conversation refers to, strongest kind first, then oldest first. */
export function chipNoteIds(refs: readonly ConversationRef[], conversationId: string): string[] {
	const best = new Map<string, ConversationRef>();
	for (const ref of refs) {
		if (ref.conversationId !== conversationId) continue;
		const held = best.get(ref.noteId);
		if (
			!held ||
			rank(ref.kind) < rank(held.kind) ||
			(rank(ref.kind) === rank(held.kind) && ref.createdAt < held.createdAt)
		) {
			best.set(ref.noteId, ref);
		}
	}
	return [...best.values()]
		.sort((a, b) => rank(a.kind) - rank(b.kind) || a.createdAt - b.createdAt)
		.map((ref) => ref.noteId);
}
