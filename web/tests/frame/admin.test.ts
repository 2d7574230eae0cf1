import { describe, expect, it } from 'vitest';
import { isAdminUser } from '$lib/frame/admin';

describe('isAdminUser', () => {
	it.each([
		['role "admin"', { role: 'admin' }, '', true],
		['roles listed with a blank after the comma, any case', { role: 'user, Admin' }, '', true],
		['roles with blanks around', { role: ' user ,  ADMIN ' }, '', true],
		['a role that only contains the word', { role: 'administrator,user' }, '', false],
		['role "user"', { role: 'user', email: 'ada@example.org' }, '', false],
		['no role, no address configured', { email: '' }, '', false],
		[
			'the configured address, other case and blanks',
			{ email: ' Ada@Example.org ' },
			'ada@example.org ',
			true
		],
		['another address', { email: 'bob@example.org' }, 'ada@example.org', false],
		['no e-mail while an address is configured', { role: null }, 'ada@example.org', false],
		['nobody', null, 'ada@example.org', false]
	])('%s', (_, user, adminEmail, expected) => {
		expect(isAdminUser(user, adminEmail)).toBe(expected);
	});

	it('matches no e-mail with the address of the build, which is empty', () => {
		expect(isAdminUser({ email: '' })).toBe(false);
		expect(isAdminUser({ email: 'ada@example.org' })).toBe(false);
	});
});
