import { recordJoined } from '$lib/activity';
import { indexReady, isNoteId, putNote } from '$lib/notes';
import type { AcceptedShare } from './sharing-api';

export const UNKNOWN_NOTE_ID = 'This shared note has an id of a form this app does not open.';

/** Makes an accepted share a note of the user's index; its text comes from the relay on opening. */
export async function joinSharedNote(accepted: AcceptedShare): Promise<void> {
	// The name comes from the relay and becomes a database name, a document name and a vault
	// file's frontmatter line: only a note id of the one form this app makes is taken.
	if (!isNoteId(accepted.documentId)) throw new Error(UNKNOWN_NOTE_ID);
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
