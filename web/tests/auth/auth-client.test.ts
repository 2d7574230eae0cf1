// The account client over a stand-in for fetch that records every request and answers with
// real Response objects, so headers, bodies and statuses go through the platform's own code.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { authBaseUrl, createAuthClient, type AuthClient } from '$lib/auth';
import { ENSURE_RETRY_MOST_MS } from '$lib/auth/auth-client';

interface Sent {
	url: string;
	method: string;
	headers: Headers;
	body: unknown;
	credentials: RequestCredentials | undefined;
}

function fakeFetch(answer: (sent: Sent) => Response | Promise<Response>) {
	const sent: Sent[] = [];
	const fetch = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
		const request: Sent = {
			url: String(input),
			method: init.method ?? 'GET',
			headers: new Headers(init.headers),
			body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
			credentials: init.credentials
		};
		sent.push(request);
		return answer(request);
	}) as typeof globalThis.fetch;
	return { fetch, sent };
}

const json = (body: unknown, status = 200) =>
	new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

const BASE = 'https://accounts.example/api/auth';

function browserClient(
	answer: (sent: Sent) => Response | Promise<Response>,
	now: () => number = Date.now
) {
	const { fetch, sent } = fakeFetch(answer);
	const client = createAuthClient({ baseUrl: BASE, fetch, desktop: false, now });
	return { client, sent };
}

describe('authBaseUrl', () => {
	const cases: [string, string][] = [
		['http://h', 'http://h/api/auth'],
		['http://h/', 'http://h/api/auth'],
		['http://h///', 'http://h/api/auth'],
		['https://h:8443', 'https://h:8443/api/auth'],
		['https://h/auth', 'https://h/auth'],
		['https://h/custom/api/', 'https://h/custom/api/'],
		['', 'http://127.0.0.1:8787/api/auth']
	];
	it.each(cases)('%j → %s', (configured, base) => {
		expect(authBaseUrl(configured)).toBe(base);
	});

	it.each(['ftp://h', 'ws://h/sync', 'file:///tmp/x', 'not a url'])('%s is refused', (url) => {
		expect(() => authBaseUrl(url)).toThrow(/PUBLIC_AUTH_URL/);
	});

	it('joins operation paths to a base with a path and trailing "/" without doubling it', async () => {
		const { fetch, sent } = fakeFetch(() => json(null));
		const client = createAuthClient({
			baseUrl: authBaseUrl('https://h/custom/api/'),
			fetch,
			desktop: false
		});
		await client.getSession();
		expect(sent[0].url).toBe('https://h/custom/api/get-session');
	});
});

describe('the configured client', () => {
	afterEach(() => {
		vi.doUnmock('$env/dynamic/public');
		vi.resetModules();
	});

	async function load(env: Record<string, string>) {
		vi.resetModules();
		vi.doMock('$env/dynamic/public', () => ({ env }));
		return import('$lib/auth');
	}

	it('uses the built-in account server when PUBLIC_AUTH_URL is not set', async () => {
		expect((await load({})).AUTH_BASE_URL).toBe('http://127.0.0.1:8787/api/auth');
		expect((await load({ PUBLIC_AUTH_URL: 'https://a.example/' })).AUTH_BASE_URL).toBe(
			'https://a.example/api/auth'
		);
	});

	it('stops at module start on a URL that is not http(s)', async () => {
		await expect(load({ PUBLIC_AUTH_URL: 'ftp://h' })).rejects.toThrow(/http or https/);
	});
});

describe('requests', () => {
	const cases: [string, (client: AuthClient) => Promise<unknown>, string, string, unknown][] = [
		[
			'signIn.email',
			(c) => c.signIn.email({ email: 'a@b.c', password: 'pw' }),
			'POST',
			'/sign-in/email',
			{ email: 'a@b.c', password: 'pw' }
		],
		[
			'signUp.email with a username',
			(c) => c.signUp.email({ email: 'a@b.c', password: 'pw', name: 'Ann', username: 'ann' }),
			'POST',
			'/sign-up/email',
			{ email: 'a@b.c', password: 'pw', name: 'Ann', username: 'ann' }
		],
		[
			'signUp.email without a username',
			(c) => c.signUp.email({ email: 'a@b.c', password: 'pw', name: 'Ann', username: '' }),
			'POST',
			'/sign-up/email',
			{ email: 'a@b.c', password: 'pw', name: 'Ann' }
		],
		['signIn.anonymous', (c) => c.signIn.anonymous(), 'POST', '/sign-in/anonymous', {}],
		['getSession', (c) => c.getSession(), 'GET', '/get-session', undefined],
		[
			'updateUser with a changed username',
			(c) => c.updateUser({ displayUsername: 'Ann', username: 'ann2' }),
			'POST',
			'/update-user',
			{ displayUsername: 'Ann', username: 'ann2' }
		],
		[
			'updateUser with the username unchanged',
			(c) => c.updateUser({ displayUsername: 'Ann' }),
			'POST',
			'/update-user',
			{ displayUsername: 'Ann' }
		],
		[
			'changeEmail',
			(c) => c.changeEmail({ newEmail: 'n@b.c' }),
			'POST',
			'/change-email',
			{ newEmail: 'n@b.c', callbackURL: '/settings' }
		],
		[
			'sendVerificationEmail',
			(c) => c.sendVerificationEmail({ email: 'a@b.c' }),
			'POST',
			'/send-verification-email',
			{ email: 'a@b.c', callbackURL: '/settings' }
		],
		[
			'changePassword',
			(c) => c.changePassword({ currentPassword: 'old', newPassword: 'new' }),
			'POST',
			'/change-password',
			{ currentPassword: 'old', newPassword: 'new', revokeOtherSessions: false }
		],
		[
			'requestPasswordReset',
			(c) => c.requestPasswordReset({ email: 'a@b.c', redirectTo: 'https://w.example/reset' }),
			'POST',
			'/request-password-reset',
			{ email: 'a@b.c', redirectTo: 'https://w.example/reset' }
		],
		[
			'resetPassword',
			(c) => c.resetPassword({ newPassword: 'new', token: 't1' }),
			'POST',
			'/reset-password',
			{ newPassword: 'new', token: 't1' }
		],
		['signOut', (c) => c.signOut(), 'POST', '/sign-out', {}]
	];

	it.each(cases)('%s', async (_name, call, method, path, body) => {
		const { client, sent } = browserClient(() => json({ ok: true }));
		await call(client);
		expect(sent).toHaveLength(1);
		const [request] = sent;
		expect(request.url).toBe(BASE + path);
		expect(request.method).toBe(method);
		expect(request.credentials).toBe('include');
		expect(request.body).toEqual(body);
		expect(request.headers.get('content-type')).toBe(
			body === undefined ? null : 'application/json'
		);
		// The browser build relies on cookies alone.
		expect(request.headers.get('authorization')).toBeNull();
	});
});

describe('result form', () => {
	const cases: [string, () => Response, unknown][] = [
		[
			'2xx with a JSON body',
			() => json({ user: { id: 'u1' } }),
			{ data: { user: { id: 'u1' } }, error: null }
		],
		[
			'2xx with an empty body',
			() => new Response(null, { status: 200 }),
			{ data: null, error: null }
		],
		[
			'4xx with a JSON error',
			() =>
				new Response(JSON.stringify({ message: 'Invalid password', code: 'INVALID_PASSWORD' }), {
					status: 401,
					statusText: 'Unauthorized'
				}),
			{
				data: null,
				error: {
					message: 'Invalid password',
					code: 'INVALID_PASSWORD',
					status: 401,
					statusText: 'Unauthorized'
				}
			}
		],
		[
			'5xx with an HTML page',
			() => new Response('<h1>Bad gateway</h1>', { status: 502, statusText: 'Bad Gateway' }),
			{ data: null, error: { status: 502, statusText: 'Bad Gateway' } }
		]
	];

	it.each(cases)('%s', async (_name, answer, result) => {
		const { client } = browserClient(answer);
		expect(await client.signIn.email({ email: 'a@b.c', password: 'pw' })).toEqual(result);
	});

	it('rejects when the server cannot be reached', async () => {
		const failure = new TypeError('fetch failed');
		const { client } = browserClient(() => Promise.reject(failure));
		await expect(client.getSession()).rejects.toBe(failure);
	});
});

describe('ensureSession', () => {
	const paths = (sent: Sent[]) => sent.map((request) => request.url.slice(BASE.length));

	it('sends one session request and one anonymous sign-in for ten calls in a row', async () => {
		const { client, sent } = browserClient((request) =>
			request.url.endsWith('/get-session')
				? json(null)
				: json({ token: 't', user: { id: 'anon', isAnonymous: true } })
		);
		const calls = Array.from({ length: 10 }, () => client.ensureSession());
		await Promise.all(calls);
		expect(paths(sent)).toEqual(['/get-session', '/sign-in/anonymous']);

		// A finished attempt is remembered for the run, also after signing out.
		await client.signOut();
		await client.ensureSession();
		expect(paths(sent)).toEqual(['/get-session', '/sign-in/anonymous', '/sign-out']);
	});

	const answers: [string, () => Response | Promise<Response>, string[], string[]][] = [
		[
			'a signed-in user',
			() => json({ user: { id: 'u1' }, session: { token: 't' } }),
			['/get-session'],
			[]
		],
		['a session error', () => json({ message: 'boom' }, 500), ['/get-session'], []],
		// Not again at once: see the back-off below.
		['no answer', () => Promise.reject(new TypeError('fetch failed')), ['/get-session'], []]
	];

	it.each(answers)('after %s', async (_name, answer, first, second) => {
		const { client, sent } = browserClient(answer);
		await expect(client.ensureSession()).resolves.toBeUndefined();
		expect(paths(sent)).toEqual(first);
		await client.ensureSession();
		expect(paths(sent).slice(first.length)).toEqual(second);
	});

	it('retries after a rejection, once its back-off has passed, and then signs in anonymously', async () => {
		let reachable = false;
		let clock = 0;
		const { client, sent } = browserClient(
			() => (reachable ? json(null) : Promise.reject(new TypeError('fetch failed'))),
			() => clock
		);
		// Offline, typing on: each wait is twice the one before, up to a minute; every call
		// within a wait sends nothing (and reads no token).
		const attempts: number[] = [];
		for (clock = 0; clock <= 200_000; clock += 250) {
			const before = sent.length;
			await client.ensureSession();
			if (sent.length > before) attempts.push(clock);
		}
		expect(attempts.slice(0, 8)).toEqual([0, 1_000, 3_000, 7_000, 15_000, 31_000, 63_000, 123_000]);
		expect(attempts.at(-1)).toBe(183_000);
		reachable = true;
		clock += ENSURE_RETRY_MOST_MS;
		await client.ensureSession();
		expect(paths(sent).slice(-2)).toEqual(['/get-session', '/sign-in/anonymous']);
	});

	it('tries again at once when the network comes back', async () => {
		let reachable = false;
		let online = () => {};
		const { fetch, sent } = fakeFetch(() =>
			reachable ? json(null) : Promise.reject(new TypeError('fetch failed'))
		);
		const client = createAuthClient({
			baseUrl: BASE,
			fetch,
			desktop: false,
			onOnline: (callback) => (online = callback)
		});
		await client.ensureSession();
		await client.ensureSession();
		expect(paths(sent)).toEqual(['/get-session']);
		reachable = true;
		online();
		await client.ensureSession();
		expect(paths(sent)).toEqual(['/get-session', '/get-session', '/sign-in/anonymous']);
	});

	it('does nothing without an account server', async () => {
		const { fetch, sent } = fakeFetch(() => json(null));
		await createAuthClient({ baseUrl: '', fetch, desktop: false }).ensureSession();
		expect(sent).toEqual([]);
	});
});
