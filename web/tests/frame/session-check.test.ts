// The frame's session check over a scripted account server: what it starts and stops across
// sign-in, sign-out, a change of user and checks that fail.
import { describe, expect, it, vi } from 'vitest';
import type { AuthResult, SessionData, UserRecord } from '$lib/auth';
import {
	RETRY_FIRST_MS,
	RETRY_MOST_MS,
	SessionCheck,
	type SessionCheckDeps
} from '$lib/frame/session-check.svelte';

type Answer = { user: Partial<UserRecord> | null } | 'error' | 'offline';

function user(id: string, fields: Partial<UserRecord> = {}): { user: Partial<UserRecord> } {
	return { user: { id, email: `${id}@example.org`, emailVerified: false, name: id, ...fields } };
}

function setup(
	migrate: (userId: string) => Promise<void> = async () => {},
	extra: Partial<SessionCheckDeps> = {}
) {
	const answers: Answer[] = [];
	const log: string[] = [];
	let connections = 0;
	const getSession = async (): Promise<AuthResult<SessionData | null>> => {
		const answer = answers.shift();
		if (answer === undefined) throw new Error('no answer scripted');
		if (answer === 'offline') throw new TypeError('Failed to fetch');
		if (answer === 'error')
			return { data: null, error: { status: 500, statusText: 'Internal Server Error' } };
		if (!answer.user) return { data: null, error: null };
		const data = { user: answer.user as UserRecord, session: { token: 't' } };
		return { data, error: null };
	};
	const check = new SessionCheck({
		getSession,
		connectIndex: () => {
			const n = ++connections;
			log.push(`connect ${n}`);
			return () => log.push(`stop ${n}`);
		},
		migrateWelcomeNote: (userId) => {
			log.push(`migrate ${userId}`);
			return migrate(userId);
		},
		pushLocalNotes: async () => {
			log.push('push');
		},
		isAdminUser: (u) => u?.role === 'admin',
		...extra
	});
	/** One navigation's check with the given answer; waits for what it starts to settle. */
	const navigate = async (answer: Answer) => {
		answers.push(answer);
		await check.run();
		await new Promise((resolve) => setTimeout(resolve, 0));
	};
	return { check, log, navigate, answers };
}

describe('the session check', () => {
	it('counts as signed in until the first answer, then starts the index, migration and push once', async () => {
		const { check, log, navigate } = setup();
		expect(check.signedIn).toBe(true);
		expect(check.admin).toBe(false);
		await navigate(user('ada', { role: 'admin' }));
		expect(check.signedIn).toBe(true);
		expect(check.admin).toBe(true);
		await navigate(user('ada', { role: 'admin' }));
		expect(log).toEqual(['connect 1', 'migrate ada', 'push']);
	});

	it.each([
		['nobody', { user: null }],
		['an error answer', 'error'],
		['a user without id', user('')]
	] as [string, Answer][])(
		'with %s signed in shows "Sign in" and connects nothing',
		async (_, answer) => {
			const { check, log, navigate } = setup();
			await navigate(answer);
			expect(check.signedIn).toBe(false);
			expect(log).toEqual([]);
		}
	);

	it('takes an anonymous user as signed in, with the index running for that id', async () => {
		const { check, log, navigate } = setup();
		await navigate(user('anon-1', { isAnonymous: true, email: '' }));
		expect(check.signedIn).toBe(true);
		expect(log).toEqual(['connect 1', 'migrate anon-1', 'push']);
	});

	it('pushes even when the migration fails', async () => {
		const { log, navigate } = setup(() => Promise.reject(new Error('broken')));
		await navigate(user('ada'));
		expect(log).toEqual(['connect 1', 'migrate ada', 'push']);
	});

	it('starts the push only once the migration has settled', async () => {
		let finish = () => {};
		const { log, navigate } = setup(() => new Promise<void>((resolve) => (finish = resolve)));
		await navigate(user('ada'));
		expect(log).toEqual(['connect 1', 'migrate ada']);
		finish();
		await vi.waitFor(() => expect(log).toContain('push'));
	});

	it('on a change of user restarts the index, then migrates and pushes for the new user', async () => {
		// An anonymous account signing in to a real one: no check finds nobody in between.
		const { log, navigate } = setup();
		await navigate(user('anon-1', { isAnonymous: true, email: '' }));
		await navigate(user('ada'));
		await navigate(user('ada'));
		expect(log).toEqual([
			'connect 1',
			'migrate anon-1',
			'push',
			'stop 1',
			'connect 2',
			'migrate ada',
			'push'
		]);
	});

	it('after a check that found nobody, migrates and pushes again for the next user', async () => {
		const { check, log, navigate } = setup();
		await navigate(user('ada', { role: 'admin' }));
		await navigate({ user: null });
		expect(check.signedIn).toBe(false);
		expect(check.admin).toBe(false);
		await navigate({ user: null });
		await navigate(user('bob'));
		expect(log).toEqual([
			'connect 1',
			'migrate ada',
			'push',
			'stop 1',
			'connect 2',
			'migrate bob',
			'push'
		]);
	});

	it('offline, stops the index and drops Admin but keeps the sign-in; back online, reconnects without migrating', async () => {
		const { check, log, navigate } = setup();
		await navigate(user('ada', { role: 'admin' }));
		await navigate('offline');
		expect(check.signedIn).toBe(true);
		expect(check.admin).toBe(false);
		await navigate(user('ada', { role: 'admin' }));
		expect(check.admin).toBe(true);
		expect(log).toEqual(['connect 1', 'migrate ada', 'push', 'stop 1', 'connect 2']);
	});

	it('a failed first check leaves "Sign in" hidden', async () => {
		const { check, log, navigate } = setup();
		await navigate('offline');
		expect(check.signedIn).toBe(true);
		expect(log).toEqual([]);
	});

	it('on dispose stops the index, and a check still under way starts nothing after', async () => {
		const { check, log, navigate } = setup();
		await navigate(user('ada'));
		const late = navigate(user('bob'));
		check.dispose();
		await late;
		expect(log).toEqual(['connect 1', 'migrate ada', 'push', 'stop 1']);
	});

	it('after a check without answer checks again by itself, backing off, and at once when the network returns', async () => {
		vi.useFakeTimers();
		try {
			let online = () => {};
			const { check, log, answers } = setup(undefined, {
				onOnline: (callback) => {
					online = callback;
					return () => (online = () => {});
				}
			});
			const settle = async () => {
				for (let i = 0; i < 10; i++) await Promise.resolve();
			};
			answers.push(user('ada'));
			await check.run();
			await settle();
			// The network drops while the user stays on one note: no navigation runs a check.
			answers.push('offline', 'offline', 'offline', 'offline');
			await check.run();
			expect(log).toEqual(['connect 1', 'migrate ada', 'push', 'stop 1']);
			for (const wait of [RETRY_FIRST_MS, 2 * RETRY_FIRST_MS, 4 * RETRY_FIRST_MS]) {
				const left = answers.length;
				await vi.advanceTimersByTimeAsync(wait - 1);
				expect(answers.length).toBe(left);
				await vi.advanceTimersByTimeAsync(1);
				expect(answers.length).toBe(left - 1);
			}
			// Back: the check runs at once, and the index connection resumes by itself.
			answers.push(user('ada'));
			online();
			await settle();
			expect(log.slice(4)).toEqual(['connect 2']);
			expect(answers).toEqual([]);
			// Nothing more is checked once an answer came.
			await vi.advanceTimersByTimeAsync(2 * RETRY_MOST_MS);
			expect(log.slice(4)).toEqual(['connect 2']);
			check.dispose();
			expect(log.slice(4)).toEqual(['connect 2', 'stop 2']);
		} finally {
			vi.useRealTimers();
		}
	});

	it('backs off up to the most', async () => {
		vi.useFakeTimers();
		try {
			const { check, answers } = setup();
			answers.push(...Array.from({ length: 12 }, () => 'offline' as const));
			await check.run();
			const calls: number[] = [];
			const start = Date.now();
			while (answers.length > 0) {
				await vi.advanceTimersToNextTimerAsync();
				calls.push(Date.now() - start);
			}
			const waits = calls.map((at, i) => at - (calls[i - 1] ?? 0));
			expect(waits).toEqual([2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60].map((s) => s * 1000));
			check.dispose();
		} finally {
			vi.useRealTimers();
		}
	});
});
