// The rows the activity feed shows: the local log, and what became of the invitations the user
// sent, which only the relay knows and which are therefore never stored.
import type { ActivityEntry } from './activity-log';

export type RemoteType = 'invite_sent' | 'invite_accepted' | 'invite_declined';

export interface FeedRow extends Omit<ActivityEntry, 'type'> {
	type: ActivityEntry['type'] | RemoteType;
	counterpart?: string;
	remote?: true;
}

/** The fields of a sent invitation the feed reads. */
export interface SentInviteFields {
	id: string;
	documentId: string;
	title: string;
	invitee?: string | null;
	status: string;
	createdAt: string;
	respondedAt?: string | null;
}

export function sentInviteRows(invites: readonly SentInviteFields[]): FeedRow[] {
	const rows: FeedRow[] = [];
	for (const invite of invites) {
		const invitee = invite.invitee ?? '';
		const base = { noteId: invite.documentId, title: invite.title, counterpart: invitee };
		rows.push({
			...base,
			id: `sent:${invite.id}`,
			type: 'invite_sent',
			actorId: 'local',
			actorName: 'You',
			createdAt: invite.createdAt,
			lastAt: invite.createdAt,
			remote: true
		});
		if (invite.status !== 'pending' && invite.respondedAt) {
			rows.push({
				...base,
				id: `${invite.status}:${invite.id}`,
				type: invite.status === 'accepted' ? 'invite_accepted' : 'invite_declined',
				actorId: `invitee:${invite.id}`,
				actorName: invitee,
				createdAt: invite.respondedAt,
				lastAt: invite.respondedAt,
				remote: true
			});
		}
	}
	return rows;
}

/** Newest first; at equal times the log's own entries before the derived ones (a stable sort). */
export function feedRows(
	log: readonly ActivityEntry[],
	sent: readonly SentInviteFields[]
): FeedRow[] {
	return [...log, ...sentInviteRows(sent)].sort((a, b) =>
		a.lastAt < b.lastAt ? 1 : a.lastAt > b.lastAt ? -1 : 0
	);
}

/** The words between the actor and the title. */
export function feedWords(row: FeedRow): string {
	switch (row.type) {
		case 'note_created':
			return 'created';
		case 'note_edited':
			return 'edited';
		case 'note_deleted':
			return 'deleted';
		case 'note_joined':
			return 'joined';
		case 'note_left':
			return 'left';
		case 'invite_sent':
			return `invited ${row.counterpart || 'someone'} to`;
		case 'invite_accepted':
			return 'accepted your invitation to';
		case 'invite_declined':
			return 'declined your invitation to';
	}
}

/** Deleted and left notes are gone from the index: their titles are not links. */
export const linksToNote = (row: FeedRow): boolean =>
	row.type !== 'note_deleted' && row.type !== 'note_left';
