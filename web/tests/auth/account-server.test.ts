// The account client against the real development account server: sign-up,
// sign-in, the bearer token from "set-auth-token", and sign-out's rule.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { authBaseUrl, createAuthClient, type SessionData } from '$lib/auth/auth-client';
import type { TokenStore } from '$lib/auth/desktop-token';
import { startAccountServer } from '../../../dev/servers/harness.mjs';

const ORIGIN = 'http://127.0.0.1:8790';

// Node's fetch sends no Origin header; a browser always does, and the server requires one.
const fetchFromPage: typeof fetch = (input, init) => {
	const headers = new Headers(init?.headers);
	headers.set('origin', ORIGIN);
	return fetch(input, { ...init, headers });
};

// Stands in for the keyring so the test can see what the client keeps.
function memoryKeyring(): TokenStore & { token: string | null } {
	return {
		token: null,
		async read() {
			return this.token;
		},
		async store(token) {
			this.token = token;
			return true;
		},
		async delete() {
			this.token = null;
		}
	};
}

const noSettings = {
	getSetting: async <T>(_key: string, fallback: T) => fallback,
	deleteSetting: async () => {}
};

let server: { url: string; stop: () => Promise<void> };

beforeAll(async () => {
	server = await startAccountServer();
});

afterAll(async () => {
	await server?.stop();
});

function desktopClient(keyring: TokenStore, fetchImpl: typeof fetch = fetchFromPage) {
	return createAuthClient({
		baseUrl: authBaseUrl(server.url),
		fetch: fetchImpl,
		desktop: true,
		tokenStore: keyring,
		settings: noSettings
	});
}

describe('against the account server', () => {
	it('signs up and in, keeps the bearer token and reads the session with it', async () => {
		const keyring = memoryKeyring();
		const client = desktopClient(keyring);
		const email = `ada-${Date.now()}@example.invalid`;

		const signUp = await client.signUp.email({
			email,
			password: 'correct horse 1',
			name: 'Ada',
			username: 'ada'
		});
		expect(signUp.error).toBeNull();
		const firstToken = keyring.token;
		expect(firstToken).toBeTruthy();

		// A fresh client on another "device" with the same account.
		const otherKeyring = memoryKeyring();
		const other = desktopClient(otherKeyring);
		const wrong = await other.signIn.email({ email, password: 'wrong password' });
		expect(wrong.data).toBeNull();
		expect(wrong.error?.status).toBe(401);
		expect(otherKeyring.token).toBeNull();
		expect((await other.signIn.email({ email, password: 'correct horse 1' })).error).toBeNull();
		expect(otherKeyring.token).toBeTruthy();

		const session = await other.getSession();
		const data = session.data as SessionData;
		expect(data.user).toMatchObject({
			email,
			name: 'Ada',
			username: 'ada',
			isAnonymous: false,
			role: 'user'
		});
		// The header carries the signed form of the session's token.
		expect(otherKeyring.token?.split('.')[0]).toBe(data.session.token);
	});

	it('signs in anonymously once, and sign-out removes the stored token', async () => {
		const keyring = memoryKeyring();
		const client = desktopClient(keyring);
		await Promise.all(Array.from({ length: 5 }, () => client.ensureSession()));
		const session = await client.getSession();
		expect((session.data as SessionData).user.isAnonymous).toBe(true);

		const out = await client.signOut();
		expect(out.error).toBeNull();
		expect(keyring.token).toBeNull();
		expect((await client.getSession()).data).toBeNull();
	});

	it('a sign-out that gets no answer keeps the token', async () => {
		const keyring = memoryKeyring();
		const online = desktopClient(keyring);
		await online.signIn.anonymous();
		const token = keyring.token;
		expect(token).toBeTruthy();

		const offline = desktopClient(keyring, async () => {
			throw new TypeError('fetch failed');
		});
		await expect(offline.signOut()).rejects.toThrow('fetch failed');
		expect(keyring.token).toBe(token);
		// The token still works once the network is back.
		expect(((await online.getSession()).data as SessionData).session.token).toBe(
			token?.split('.')[0]
		);
	});

	// Tokens an earlier run may have left in the keyring: one of a session this server has
	// ended, and one it never issued.
	const staleTokens: [string, () => Promise<string>][] = [
		[
			'a signed-out session',
			async () => {
				const keyring = memoryKeyring();
				const client = desktopClient(keyring);
				await client.signIn.anonymous();
				const token = keyring.token as string;
				await client.signOut();
				return token;
			}
		],
		['another server', async () => 'Zm9yZWlnbi1zZXNzaW9uLXRva2Vu.c2lnbmVkLWJ5LXNvbWVib2R5LWVsc2U=']
	];

	it.each(staleTokens)('with a stale token (%s) a sign-in takes', async (_kind, stale) => {
		const email = `stale-${Date.now()}@example.invalid`;
		expect(
			(
				await desktopClient(memoryKeyring()).signUp.email({
					email,
					password: 'pw 12345678',
					name: 'S'
				})
			).error
		).toBeNull();
		const keyring = memoryKeyring();
		keyring.token = await stale();
		const client = desktopClient(keyring);

		// The frame's check at start finds nobody, and the dead token goes with that answer.
		expect(await client.getSession()).toEqual({ data: null, error: null });
		expect(keyring.token).toBeNull();
		expect((await client.signIn.email({ email, password: 'pw 12345678' })).error).toBeNull();
		expect(keyring.token).toBeTruthy();
		expect(((await client.getSession()).data as SessionData).user.email).toBe(email);
	});

	it.each(staleTokens)(
		'with a stale token (%s) an anonymous account is made',
		async (_kind, stale) => {
			const keyring = memoryKeyring();
			keyring.token = await stale();
			const client = desktopClient(keyring);
			await client.ensureSession();
			expect(((await client.getSession()).data as SessionData | null)?.user.isAnonymous).toBe(true);
		}
	);
});
