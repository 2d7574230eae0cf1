// The administration page's rules: names, initials, dates and the count label, what the list
// call asks of the relay and logs, and the order of the page's two loads.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ADMIN_API_TEXTS, type RelayApiRequest } from '$lib/auth';
import {
	AdminPageState,
	adminDate,
	adminUserInitial,
	adminUserName,
	fetchAdminUsers,
	userCountLabel,
	type AdminUser
} from '$lib/admin';

function user(id: string, fields: Partial<AdminUser> = {}): AdminUser {
	return {
		id,
		name: id,
		email: `${id}@example.org`,
		emailVerified: false,
		image: null,
		username: null,
		displayUsername: null,
		nickname: null,
		totalNotes: 0,
		collaborativeNotes: 0,
		totalFolders: 0,
		createdAt: '2026-01-01T00:00:00.000Z',
		lastLoginAt: null,
		...fields
	};
}

describe('names and initials', () => {
	it.each([
		['display name first', { displayUsername: 'ada', name: 'Ada L', email: 'x@y' }, 'ada', 'A'],
		['then the name, trimmed', { displayUsername: '  ', name: ' bob ', email: 'x@y' }, 'bob', 'B'],
		[
			'then only the e-mail for the initial',
			{ displayUsername: null, name: '', email: 'zed@y' },
			'—',
			'Z'
		],
		['nothing at all', { displayUsername: null, name: '', email: '' }, '—', '?'],
		[
			'a letter outside the basic plane',
			{ displayUsername: '𝒜da', name: '', email: '' },
			'𝒜da',
			'𝒜'
		]
	])('%s', (_, fields, name, initial) => {
		expect(adminUserName(fields)).toBe(name);
		expect(adminUserInitial(fields)).toBe(initial);
	});
});

describe('adminDate', () => {
	it.each([
		[
			'five past nine on 3 February 2026',
			new Date(2026, 1, 3, 9, 5).toISOString(),
			'26/02/03 09:05'
		],
		[
			'late evening, two-digit everything',
			new Date(2031, 11, 24, 23, 59).toISOString(),
			'31/12/24 23:59'
		],
		['the year 2100 is 00', new Date(2100, 0, 1, 0, 0).toISOString(), '00/01/01 00:00'],
		['missing', null, 'Never'],
		['empty', '', 'Never'],
		['not a date', 'soon', 'Never']
	])('%s', (_, text, shown) => {
		expect(adminDate(text)).toBe(shown);
	});
});

it('counts users in the plural unless there is exactly one', () => {
	expect([0, 1, 2].map(userCountLabel)).toEqual(['0 users', '1 user', '2 users']);
});

describe('fetchAdminUsers', () => {
	afterEach(() => vi.restoreAllMocks());

	it('asks the relay with the admin texts and logs the counts of every user once', async () => {
		const info = vi.spyOn(console, 'info').mockImplementation(() => {});
		const calls: unknown[][] = [];
		const listed = [
			user('a', { totalNotes: 3, collaborativeNotes: 1, totalFolders: 2 }),
			user('b')
		];
		const request = (async (...args: unknown[]) => {
			calls.push(args);
			return { users: listed };
		}) as RelayApiRequest;

		expect(await fetchAdminUsers(request)).toEqual(listed);
		expect(calls).toEqual([['/api/admin/users', { method: 'GET' }, ADMIN_API_TEXTS]]);
		expect(info.mock.calls).toEqual([
			[
				'[admin-counts] received user note counts',
				[
					{ id: 'a', totalNotes: 3, collaborativeNotes: 1, totalFolders: 2 },
					{ id: 'b', totalNotes: 0, collaborativeNotes: 0, totalFolders: 0 }
				]
			]
		]);
	});

	it('keeps a picture only when the relay serves it', async () => {
		vi.spyOn(console, 'info').mockImplementation(() => {});
		const own = 'http://127.0.0.1:8788/api/profile-picture/a?v=3';
		const listed = [
			user('a', { image: own }),
			user('b', { image: 'https://tracker.example/admin-opened.gif' }),
			user('c', { image: 'javascript:alert(1)' })
		];
		const request = (async () => ({ users: listed })) as RelayApiRequest;
		expect((await fetchAdminUsers(request)).map((u) => [u.id, u.image])).toEqual([
			['a', own],
			['b', null],
			['c', null]
		]);
	});

	it('passes a refusal on as it came', async () => {
		const request = (async () => {
			throw new Error('Only administrators can view the user list.');
		}) as RelayApiRequest;
		await expect(fetchAdminUsers(request)).rejects.toThrow('Only administrators');
	});
});

describe('AdminPageState', () => {
	function setup(
		answers: (AdminUser[] | Error)[],
		{ relay = 'ws://relay/sync', push = async () => {} } = {}
	) {
		const log: string[] = [];
		const page = new AdminPageState({
			syncUrl: () => relay,
			fetchAdminUsers: async () => {
				log.push('fetch');
				const answer = answers.shift();
				if (!answer || answer instanceof Error) throw answer ?? new Error();
				return answer;
			},
			pushLocalNotes: async () => {
				log.push('push');
				await push();
			}
		});
		return { page, log };
	}

	it('loads, pushes, then loads again and shows the second list', async () => {
		const { page, log } = setup([[user('a')], [user('a'), user('b')]]);
		expect(page.loading).toBe(true);
		await page.load();
		expect(log).toEqual(['fetch', 'push', 'fetch']);
		expect(page.users.map((u) => u.id)).toEqual(['a', 'b']);
		expect([page.loading, page.error]).toEqual([false, '']);
	});

	it('without a relay shows the offline text and asks nothing', async () => {
		const { page, log } = setup([], { relay: '' });
		await page.load();
		expect(log).toEqual([]);
		expect([page.loading, page.error]).toEqual([false, 'Admin is unavailable offline.']);
	});

	it.each([
		['the failure message', new Error('Failed (403)'), 'Failed (403)'],
		['a fixed text for a failure without one', new Error(''), 'Could not load users.']
	])(
		'a failed first load shows %s; the silent second load replaces the list, not the error',
		async (_, failure, shown) => {
			const { page } = setup([failure, [user('late')]]);
			await page.load();
			expect(page.error).toBe(shown);
			expect(page.users.map((u) => u.id)).toEqual(['late']);
		}
	);

	it('the second load failing, or the push failing, leaves the page as it was', async () => {
		const first = setup([[user('a')], new Error('gone')]);
		await first.page.load();
		expect([first.page.users.length, first.page.error]).toEqual([1, '']);

		const pushFails = setup([[user('a')], [user('b')]], {
			push: async () => {
				throw new Error('push failed');
			}
		});
		await pushFails.page.load();
		expect(pushFails.log).toEqual(['fetch', 'push']);
		expect(pushFails.page.users.map((u) => u.id)).toEqual(['a']);
	});

	it('a page left during the first load changes nothing afterwards', async () => {
		let answer!: (users: AdminUser[]) => void;
		const log: string[] = [];
		const page = new AdminPageState({
			syncUrl: () => 'ws://relay/sync',
			fetchAdminUsers: () => new Promise((resolve) => (answer = resolve)),
			pushLocalNotes: async () => void log.push('push')
		});
		const loading = page.load();
		page.dispose();
		answer([user('a')]);
		await loading;
		expect(page.users).toEqual([]);
		expect(log).toEqual([]);
	});
});
