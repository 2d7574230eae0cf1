// How the sharing screens name a person: the name collaborators see, else what the relay knows.
import { presenceName } from '$lib/presence';
import type { PersonFields } from './sharing-api';

// The relay sends null for missing fields; the name rule reads only texts.
const asUser = (person: PersonFields): Parameters<typeof presenceName>[0] =>
	person as Parameters<typeof presenceName>[0];

export function personLabel(person: PersonFields): string {
	return presenceName(asUser(person)) ?? person.userId ?? '';
}

/**
 * An invitee may be only an e-mail address, with no name and no account yet: the address, or
 * failing that what the owner typed, still says who was invited.
 */
export function inviteeLabel(person: PersonFields, typed: string): string {
	return presenceName(asUser(person)) || person.userId || person.email || typed;
}

/** "editor" → "Editor": roles as the dialog shows them. */
export function roleLabel(role: string): string {
	return role.replace(/\b\w/g, (c) => c.toUpperCase());
}

/** Where a note opens; the id is one path segment whatever it holds. */
export function notePath(id: string): string {
	return `/notes/${encodeURIComponent(id)}`;
}
