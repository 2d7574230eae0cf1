// The home page's decision over scripted settings, account answers and seeding: where "/" sends
// each kind of visitor in the desktop and the browser build, and what it shows otherwise.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AuthResult, SessionData, UserRecord } from '$lib/auth';
import { HomePageState, homeTarget, type HomePageDeps } from '$lib/home';

type Session = 'nobody' | 'user' | 'anonymous' | 'error' | 'offline' | 'hangs';

function answer(session: Session): Promise<AuthResult<SessionData | null>> {
	const user = (fields: Partial<UserRecord>) =>
		({
			data: { user: { id: 'u1', ...fields } as UserRecord, session: { token: 't' } },
			error: null
		}) as const;
	switch (session) {
		case 'nobody':
			return Promise.resolve({ data: null, error: null });
		case 'user':
			return Promise.resolve(user({ isAnonymous: false }));
		case 'anonymous':
			return Promise.resolve(user({ isAnonymous: true }));
		case 'error':
			return Promise.resolve({
				data: null,
				error: { status: 500, statusText: 'Internal Server Error' }
			});
		case 'offline':
			return Promise.reject(new TypeError('Failed to fetch'));
		case 'hangs':
			return new Promise(() => {});
	}
}

interface Setup {
	desktop?: boolean;
	mobile?: boolean;
	narrow?: boolean;
	seeded?: boolean | 'fails';
	session?: Session;
	/** What `mayBeSignedIn` answers; left out, the deps have none (as in the browser build). */
	token?: boolean;
	seed?: string | null | 'fails' | (() => Promise<string | null>);
}

function setup({
	desktop = false,
	mobile = false,
	narrow = false,
	seeded = false,
	session = 'nobody',
	token,
	seed = null
}: Setup) {
	const log: string[] = [];
	// When the welcome note's page was asked for: the log as it stood then.
	const prepared: string[][] = [];
	const deps: HomePageDeps = {
		isDesktop: desktop,
		isMobile: mobile,
		isNarrow: () => narrow,
		getSetting: async <T>(key: string, fallback: T) => {
			log.push(`read ${key}`);
			if (seeded === 'fails') throw new Error('store gone');
			return (seeded as T) ?? fallback;
		},
		getSession: () => {
			log.push('session');
			return answer(session);
		},
		...(token === undefined
			? {}
			: {
					mayBeSignedIn: async () => {
						log.push('token');
						return token;
					}
				}),
		seedWelcomeNote: async (userId, { reopenExisting }) => {
			log.push(`seed ${userId} reopen=${reopenExisting}`);
			if (seed === 'fails') throw new Error('database gone');
			return typeof seed === 'function' ? seed() : seed;
		},
		navigate: (target) => void log.push(`go ${target}`),
		prepareWelcome: () => void prepared.push([...log])
	};
	return { home: new HomePageState(deps), log, prepared };
}

/** Runs the decision to its end, letting the 2-second wait run out on the fake clock. */
async function decide(home: HomePageState): Promise<void> {
	const done = home.start();
	await vi.advanceTimersByTimeAsync(2_000);
	await done;
}

beforeEach(() => {
	vi.useFakeTimers();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

it.each([
	['a wide browser window', false, false, false, '/activity'],
	['a narrow browser window', false, false, true, '/notes'],
	['a mobile build', false, true, false, '/notes'],
	['the desktop build, however narrow', true, false, true, '/activity']
])('the target of %s', (_, desktop, mobile, narrow, target) => {
	expect(homeTarget(desktop, mobile, () => narrow)).toBe(target);
});

describe('HomePageState', () => {
	it.each<[string, Setup, string[][]]>([
		['a first run on the desktop', { desktop: true, seed: 'fixed-id' }, [['read tavelo:seeded']]],
		['a first visit in a browser', { seed: 'fixed-id' }, [['read tavelo:seeded']]],
		['a seeded desktop', { desktop: true, seeded: true }, []],
		['a seeded browser', { seeded: true, session: 'user' }, []]
	])(
		'fetches the welcome note’s page ahead, before the user is known, on %s',
		async (_, given, expected) => {
			const { home, prepared } = setup(given);
			await decide(home);
			expect(prepared).toEqual(expected);
		}
	);

	it.each<[string, Setup, string[], { welcomeId: string | null; landing: boolean }]>([
		[
			'desktop, seeded: on to the activity page without asking for the user',
			{ desktop: true, seeded: true },
			['read tavelo:seeded', 'go /activity'],
			{ welcomeId: null, landing: false }
		],
		[
			'desktop, first run, nobody signed in: the fixed-id welcome note opens',
			{ desktop: true, seed: 'fixed-id' },
			['read tavelo:seeded', 'session', 'seed null reopen=false'],
			{ welcomeId: 'fixed-id', landing: false }
		],
		[
			'desktop, first run, no token kept: nobody to ask the account server about',
			{ desktop: true, token: false, session: 'hangs', seed: 'fixed-id' },
			['read tavelo:seeded', 'token', 'seed null reopen=false'],
			{ welcomeId: 'fixed-id', landing: false }
		],
		[
			'desktop, first run, a token kept: the account server says who it is',
			{ desktop: true, token: true, session: 'user', seed: 'u1-welcome' },
			['read tavelo:seeded', 'token', 'session', 'seed u1 reopen=false'],
			{ welcomeId: 'u1-welcome', landing: false }
		],
		[
			'desktop, first run, signed in, nothing to seed: on to the target',
			{ desktop: true, session: 'user', seed: null },
			['read tavelo:seeded', 'session', 'seed u1 reopen=false', 'go /activity'],
			{ welcomeId: null, landing: false }
		],
		[
			'browser, signed in, seeded, narrow: on to the notes',
			{ session: 'user', seeded: true, narrow: true },
			['read tavelo:seeded', 'session', 'go /notes'],
			{ welcomeId: null, landing: false }
		],
		[
			'browser, nobody, seeded, welcome note gone: the landing stays, no navigation',
			{ seeded: true, seed: null },
			['read tavelo:seeded', 'session', 'seed null reopen=true'],
			{ welcomeId: null, landing: true }
		],
		[
			'browser, anonymous, seeded, welcome note still there: it opens again',
			{ session: 'anonymous', seeded: true, seed: 'user-welcome' },
			['read tavelo:seeded', 'session', 'seed u1 reopen=true'],
			{ welcomeId: 'user-welcome', landing: true }
		],
		[
			'browser, account server hangs, unseeded: no landing, the fixed-id note is seeded',
			{ session: 'hangs', seed: 'fixed-id' },
			['read tavelo:seeded', 'session', 'seed null reopen=false'],
			{ welcomeId: 'fixed-id', landing: false }
		],
		[
			'browser, account server hangs, seeded: on to the target',
			{ session: 'hangs', seeded: true },
			['read tavelo:seeded', 'session', 'go /activity'],
			{ welcomeId: null, landing: false }
		],
		[
			'browser, the account server answers with an error: unknown, like a hang',
			{ session: 'error', seeded: true },
			['read tavelo:seeded', 'session', 'go /activity'],
			{ welcomeId: null, landing: false }
		],
		[
			'browser, no network for the user check, unseeded, nothing seeded: on to the target',
			{ session: 'offline', seed: null },
			['read tavelo:seeded', 'session', 'seed null reopen=false', 'go /activity'],
			{ welcomeId: null, landing: false }
		],
		[
			'a failing settings read shows the landing, in the desktop build too',
			{ desktop: true, seeded: 'fails' },
			['read tavelo:seeded'],
			{ welcomeId: null, landing: true }
		],
		[
			'failed seeding shows the landing',
			{ session: 'user', seed: 'fails' },
			['read tavelo:seeded', 'session', 'seed u1 reopen=false'],
			{ welcomeId: null, landing: true }
		]
	])('%s', async (_, given, steps, shown) => {
		const { home, log } = setup(given);
		await decide(home);
		expect(log).toEqual(steps);
		expect({ welcomeId: home.welcomeId, landing: home.landing }).toEqual(shown);
	});

	it('the landing shows while seeding runs, before the welcome note replaces it', async () => {
		let seeded!: (id: string) => void;
		const { home } = setup({ seed: () => new Promise((resolve) => (seeded = resolve)) });
		const done = home.start();
		await vi.advanceTimersByTimeAsync(0);
		expect([home.landing, home.welcomeId]).toEqual([true, null]);
		seeded('fixed-id');
		await done;
		expect(home.welcomeId).toBe('fixed-id');
	});

	it('a page left while waiting for the user does nothing more', async () => {
		const { home, log } = setup({ session: 'hangs', seeded: true });
		const done = home.start();
		await vi.advanceTimersByTimeAsync(1_000);
		home.dispose();
		await vi.advanceTimersByTimeAsync(1_000);
		await done;
		expect(log).toEqual(['read tavelo:seeded', 'session']);
	});
});
