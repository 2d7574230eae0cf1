// The relay gives a welcome id to its user whoever opens it first, so the servers must derive
// every user's id exactly as the client does.
import { describe, expect, it } from 'vitest';
import { welcomeNoteIdForUser } from '$lib/welcome/welcome-id';
import {
	NAME_BASED_UUID as nameBased,
	welcomeNoteIdForUser as serverId
} from '../../../dev/servers/welcome-id.mjs';

describe('welcome ids on the servers', () => {
	const users = ['u1', 'GOGFbIIqjSHSrdEB1w0RfHIxM1dZ6wFz', 'é ünïcode 𝒜', '', 'a'.repeat(300)];
	it.each(users)('user %j gets the same id from the servers as from the client', async (user) => {
		const id = await welcomeNoteIdForUser(user);
		expect(serverId(user)).toBe(id);
		expect(id).toMatch(nameBased);
	});

	it('random note ids are not taken for welcome ids', () => {
		for (let i = 0; i < 50; i++) expect(crypto.randomUUID()).not.toMatch(nameBased);
	});
});
