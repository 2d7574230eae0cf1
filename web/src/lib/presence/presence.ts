// Who else has a note open, and under which name and colour a user is shown to them.
//
// The presence object itself is y-protocols' Awareness: its timers are the ones we want (the
// own state renewed after 15 s, peers dropped after 30 s of silence, checked every 3 s) and
// its update rule (a higher clock wins; an equal clock only removes) is the one peers speak.
import { Awareness } from 'y-protocols/awareness';
import type * as Y from 'yjs';
import type { UserRecord } from '$lib/auth';

export type Presence = Awareness;

/** The `user` field of a presence state. */
export interface PresenceUser {
	name: string;
	color: string;
	image: string | null;
}

/** A presence object over a document; its own state starts as {} with clock 0. */
export function createPresence(doc: Y.Doc): Presence {
	return new Awareness(doc);
}

const trimmed = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

/** The name collaborators see, or null when the account has nothing fit to show. */
export function presenceName(user: Partial<UserRecord>): string | null {
	const displayUsername = trimmed(user.displayUsername);
	if (displayUsername) return displayUsername;
	// Sign-up fills `name` with the e-mail address when nothing else was given; that address is
	// not for collaborators' eyes.
	const name = trimmed(user.name);
	if (name && !name.includes('@') && name !== trimmed(user.email)) return name;
	return trimmed(user.username) || trimmed(user.nickname) || null;
}

/** A colour of the user's own, the same on every device. */
export function presenceColor(userId: string): string {
	let h = 0;
	for (let i = 0; i < userId.length; i++) h = (Math.imul(h, 31) + userId.charCodeAt(i)) >>> 0;
	return `hsl(${h % 360} 65% 55%)`;
}

export function presenceUser(user: Partial<UserRecord>): PresenceUser {
	return {
		name: presenceName(user) ?? 'Anonymous',
		color: presenceColor(typeof user.id === 'string' ? user.id : ''),
		image: typeof user.image === 'string' && user.image ? user.image : null
	};
}
