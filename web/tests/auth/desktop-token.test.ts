// The desktop build's bearer token, end to end on the page side: the real command bridge and
// settings store, talking to a stand-in for the shell that holds a keyring item and the
// settings file, and a recording fetch answering with real Response objects.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

interface ShellRequest {
	cmd: string;
	args: Record<string, unknown>;
}

const shell = vi.hoisted(() => {
	const fake = {
		keyring: null as string | null,
		keyringBroken: false,
		// While set, keyring reads answer (with the value at the time of asking) only once it settles.
		readGate: null as Promise<void> | null,
		file: new Map<string, unknown>(),
		commands: [] as string[],
		// The shell answers with JSON text.
		postMessage(message: unknown): Promise<unknown> {
			return fake.answer(message).then((value) => JSON.stringify(value ?? null));
		},
		answer(message: unknown): Promise<unknown> {
			const { cmd, args } = JSON.parse(message as string) as ShellRequest;
			fake.commands.push(cmd);
			if (cmd.startsWith('auth_token_') && fake.keyringBroken) {
				return Promise.reject(new Error('no secret service'));
			}
			switch (cmd) {
				case 'auth_token_read': {
					const value = fake.keyring;
					return fake.readGate ? fake.readGate.then(() => value) : Promise.resolve(value);
				}
				case 'auth_token_store':
					fake.keyring = args.token as string;
					return Promise.resolve(null);
				case 'auth_token_delete':
					fake.keyring = null;
					return Promise.resolve(null);
				case 'plugin:store|load':
					return Promise.resolve(1);
				case 'plugin:store|get':
					return Promise.resolve([
						fake.file.get(args.key as string) ?? null,
						fake.file.has(args.key as string)
					]);
				case 'plugin:store|set':
					fake.file.set(args.key as string, args.value);
					return Promise.resolve(null);
				case 'plugin:store|delete':
					return Promise.resolve(fake.file.delete(args.key as string));
				case 'plugin:store|save':
					return Promise.resolve(null);
				default:
					return Promise.reject(new Error(`unknown command ${cmd}`));
			}
		}
	};
	vi.stubGlobal('window', { webkit: { messageHandlers: { tavelo: fake } } });
	return fake;
});

import { LEGACY_TOKEN_SETTING, createAuthClient } from '$lib/auth';
import { loadStore } from '$lib/platform/store';
import { createSettingsStore, type StorageLike } from '$lib/settings';

class MemoryStorage implements StorageLike {
	entries = new Map<string, string>();
	getItem = (key: string) => this.entries.get(key) ?? null;
	setItem = (key: string, value: string) => void this.entries.set(key, String(value));
	removeItem = (key: string) => void this.entries.delete(key);
}

interface Sent {
	path: string;
	authorization: string | null;
}

const BASE = 'https://accounts.example/api/auth';

let storage: MemoryStorage;

beforeEach(() => {
	shell.keyring = null;
	shell.keyringBroken = false;
	shell.readGate = null;
	shell.file.clear();
	shell.commands = [];
	storage = new MemoryStorage();
	vi.stubGlobal('localStorage', storage);
});

afterEach(() => {
	vi.restoreAllMocks();
	vi.unstubAllGlobals();
	vi.stubGlobal('window', { webkit: { messageHandlers: { tavelo: shell } } });
});

/** A desktop client whose server answers each request with the next of `answers`. */
function desktopClient(...answers: (() => Response | Promise<Response>)[]) {
	const sent: Sent[] = [];
	const fetch = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
		sent.push({
			path: String(input).slice(BASE.length),
			authorization: new Headers(init.headers).get('authorization')
		});
		const answer = answers.shift();
		if (!answer) throw new Error('unexpected request');
		return answer();
	}) as typeof globalThis.fetch;
	const settings = createSettingsStore({ loadStore, storage, desktop: true });
	const client = createAuthClient({ baseUrl: BASE, fetch, desktop: true, settings });
	return { client, sent };
}

const ok = (headers: Record<string, string> = {}) =>
	new Response(JSON.stringify({ ok: true }), { status: 200, headers });
const failed = (status: number, headers: Record<string, string> = {}) =>
	new Response(JSON.stringify({ message: 'nope' }), { status, headers });
const unreachable = () => Promise.reject(new TypeError('fetch failed'));

describe('desktop token', () => {
	it('sends the stored token as a bearer token, and none when there is nothing stored', async () => {
		const { client, sent } = desktopClient(ok, ok);
		await client.getSession();
		shell.keyring = 'tok-1';
		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([null, 'Bearer tok-1']);
	});

	it('may be signed in only with a token, kept or left by an earlier version; asks nobody', async () => {
		const { client, sent } = desktopClient();
		expect(await client.mayBeSignedIn()).toBe(false);
		shell.keyring = 'tok-1';
		expect(await client.mayBeSignedIn()).toBe(true);
		shell.keyring = null;
		shell.file.set(LEGACY_TOKEN_SETTING, 'tok-legacy');
		expect(await client.mayBeSignedIn()).toBe(true);
		expect(sent).toEqual([]);
	});

	it('takes a new token from "set-auth-token" after a 2xx answer only', async () => {
		shell.keyring = 'tok-old';
		const { client, sent } = desktopClient(
			() => failed(401, { 'set-auth-token': 'tok-rejected' }),
			() => ok({ 'set-auth-token': '' }),
			() => ok({ 'set-auth-token': 'tok-new' }),
			ok
		);
		await client.signIn.email({ email: 'a@b.c', password: 'pw' });
		expect(shell.keyring).toBe('tok-old');
		await client.getSession();
		expect(shell.keyring).toBe('tok-old');
		await client.signIn.email({ email: 'a@b.c', password: 'pw' });
		expect(shell.keyring).toBe('tok-new');
		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([
			'Bearer tok-old',
			'Bearer tok-old',
			'Bearer tok-old',
			'Bearer tok-new'
		]);
	});

	it('moves a token left in the settings by an earlier version into the keyring once', async () => {
		shell.file.set(LEGACY_TOKEN_SETTING, 'tok-legacy');
		const { client, sent } = desktopClient(ok, ok);
		await client.getSession();
		expect(shell.keyring).toBe('tok-legacy');
		expect(shell.file.has(LEGACY_TOKEN_SETTING)).toBe(false);

		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([
			'Bearer tok-legacy',
			'Bearer tok-legacy'
		]);
		expect(shell.commands.filter((cmd) => cmd === 'auth_token_store')).toHaveLength(1);
	});

	it('also moves a legacy token still sitting in local storage', async () => {
		storage.setItem(LEGACY_TOKEN_SETTING, 'tok-local');
		const { client, sent } = desktopClient(ok);
		await client.getSession();
		expect(sent[0].authorization).toBe('Bearer tok-local');
		expect(shell.keyring).toBe('tok-local');
		expect(shell.file.has(LEGACY_TOKEN_SETTING)).toBe(false);
		expect(storage.entries.size).toBe(0);
	});

	// The result the sign-out resolves to (null: it rejects), and whether the token survives.
	const signOuts: [string, () => Response | Promise<Response>, unknown, boolean][] = [
		['a 2xx answer', ok, { data: { ok: true }, error: null }, false],
		[
			'an error answer',
			() => failed(500),
			{ data: null, error: { message: 'nope', status: 500, statusText: '' } },
			false
		],
		['no answer', unreachable, null, true]
	];

	it.each(signOuts)('sign-out with %s', async (_name, answer, result, kept) => {
		shell.keyring = 'tok-1';
		// A leftover copy from an earlier version goes along with the keyring item.
		shell.file.set(LEGACY_TOKEN_SETTING, 'tok-1');
		const { client, sent } = desktopClient(answer);
		if (result === null) await expect(client.signOut()).rejects.toThrow('fetch failed');
		else expect(await client.signOut()).toEqual(result);
		expect(sent).toEqual([{ path: '/sign-out', authorization: 'Bearer tok-1' }]);
		expect(shell.keyring).toBe(kept ? 'tok-1' : null);
		expect(shell.file.has(LEGACY_TOKEN_SETTING)).toBe(kept);
	});
});

describe('a token the account server no longer knows', () => {
	const answer =
		(text: string, status = 200) =>
		() =>
			new Response(text, { status });
	// Whether the stored token survives a session answer.
	const answers: [string, () => Response | Promise<Response>, boolean][] = [
		['no session (JSON null)', answer('null'), false],
		[
			'a signed-in user',
			answer(JSON.stringify({ user: { id: 'u1' }, session: { token: 't' } })),
			true
		],
		['an empty 2xx body', answer(''), true],
		['a page that is not JSON', answer('<html>Log in to the Wi-Fi</html>'), true],
		['an error answer', answer('null', 500), true],
		['no answer', unreachable, true]
	];

	it.each(answers)('after %s', async (_name, reply, kept) => {
		shell.keyring = 'tok-1';
		shell.file.set(LEGACY_TOKEN_SETTING, 'tok-1');
		const { client, sent } = desktopClient(reply, ok);
		await client.getSession().catch(() => {});
		expect(shell.keyring).toBe(kept ? 'tok-1' : null);
		expect(shell.file.has(LEGACY_TOKEN_SETTING)).toBe(kept);
		// The sign-in that follows goes without the dead token.
		await client.signIn.email({ email: 'a@b.c', password: 'pw' });
		expect(sent[1].authorization).toBe(kept ? 'Bearer tok-1' : null);
	});

	it('a "no session" answer for the old token leaves the token a sign-in stores meanwhile', async () => {
		shell.keyring = 'tok-old';
		const held: ((answer: Response) => void)[] = [];
		const hold = () => new Promise<Response>((resolve) => held.push(resolve));
		const { client, sent } = desktopClient(hold, hold, ok);
		const check = client.getSession();
		const signIn = client.signIn.email({ email: 'a@b.c', password: 'pw' });
		await vi.waitFor(() => expect(held).toHaveLength(2));
		// The check's answer makes the client ask the keyring whether it still holds the old
		// token; the sign-in's answer with the new one arrives before the keyring has replied.
		let openKeyring = () => {};
		shell.readGate = new Promise<void>((resolve) => (openKeyring = resolve));
		const reads = shell.commands.length;
		held[0](new Response('null'));
		await vi.waitFor(() => expect(shell.commands.slice(reads)).toContain('auth_token_read'));
		held[1](ok({ 'set-auth-token': 'tok-new' }));
		await new Promise((resolve) => setTimeout(resolve, 0));
		openKeyring();
		await Promise.all([check, signIn]);
		shell.readGate = null;
		expect(shell.keyring).toBe('tok-new');
		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([
			'Bearer tok-old',
			'Bearer tok-old',
			'Bearer tok-new'
		]);
	});
});

describe('without a working keyring', () => {
	it('keeps the token in memory for the run, says so once, and writes it nowhere', async () => {
		shell.keyringBroken = true;
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		const { client, sent } = desktopClient(
			() => ok({ 'set-auth-token': 'tok-secret' }),
			ok,
			() => ok({ 'set-auth-token': 'tok-secret-2' }),
			ok,
			ok,
			ok
		);
		await client.signIn.email({ email: 'a@b.c', password: 'pw' });
		await client.getSession();
		await client.signIn.email({ email: 'a@b.c', password: 'pw' });
		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([
			null,
			'Bearer tok-secret',
			'Bearer tok-secret',
			'Bearer tok-secret-2'
		]);

		expect(warn).toHaveBeenCalledTimes(1);
		expect(warn.mock.calls[0]).toEqual([
			'[auth] keyring unavailable, keeping the session token in memory for this run: no secret service'
		]);
		expect([...shell.file.values(), ...storage.entries.values()].join()).not.toContain('tok-');

		// Signing out forgets the in-memory token too.
		await client.signOut();
		await client.getSession();
		expect(sent.at(-1)?.authorization).toBeNull();
	});

	it('uses a legacy token without deleting it, so the next start still has it', async () => {
		shell.keyringBroken = true;
		shell.file.set(LEGACY_TOKEN_SETTING, 'tok-legacy');
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		const { client, sent } = desktopClient(ok, ok);
		await client.getSession();
		await client.getSession();
		expect(sent.map((request) => request.authorization)).toEqual([
			'Bearer tok-legacy',
			'Bearer tok-legacy'
		]);
		expect(shell.file.get(LEGACY_TOKEN_SETTING)).toBe('tok-legacy');
	});
});
