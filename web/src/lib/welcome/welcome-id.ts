// The welcome note's ids: one fixed id before anybody signs in, then one per account, derived
// from the user id so that every device of the account arrives at the same note.

import { SvelteSet } from 'svelte/reactivity';

export const welcomeNoteId = 'a1f0c3d2-5b47-4e18-9c6a-7d2e8f0b1a34';

// Reactive: a preview drawn before an id is known redraws without its download line once it is.
const knownIds = new SvelteSet<string>([welcomeNoteId]);
const derived = new Map<string, Promise<string>>();

function uuidFromDigest(digest: ArrayBuffer): string {
	const b = new Uint8Array(digest).slice(0, 16);
	b[6] = (b[6] & 0x0f) | 0x50;
	b[8] = (b[8] & 0x3f) | 0x80;
	const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
	return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The user's own welcome note id; one derivation per user for the run, failures included. */
export function welcomeNoteIdForUser(userId: string): Promise<string> {
	let id = derived.get(userId);
	if (!id) {
		const bytes = new TextEncoder().encode(`tavelo:welcome-note:${userId}`);
		id = crypto.subtle.digest('SHA-256', bytes).then((digest) => {
			const text = uuidFromDigest(digest);
			knownIds.add(text);
			return text;
		});
		derived.set(userId, id);
	}
	return id;
}

/** A per-user welcome id this device derived in an earlier run (kept in its settings). */
export function rememberWelcomeNoteId(noteId: string): void {
	knownIds.add(noteId);
}

/** The fixed id, or a per-user id derived in this run or remembered from an earlier one. */
export function isWelcomeNoteId(noteId: string): boolean {
	return knownIds.has(noteId);
}
