import { recordJoined } from '$lib/activity';
import { indexReady, putNote } from '$lib/notes';
import type { AcceptedShare } from './sharing-api';

/** Makes an accepted share a note of the user's index; its text comes from the relay on opening. */
export async function joinSharedNote(accepted: AcceptedShare): Promise<void> {
	await indexReady();
	const now = new Date().toISOString();
	putNote({
		id: accepted.documentId,
		title: accepted.title,
		createdAt: now,
		updatedAt: now,
		role: accepted.role
	});
	recordJoined({ noteId: accepted.documentId, title: accepted.title });
}
