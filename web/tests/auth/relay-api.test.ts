// REST calls on the relay, made through a real account client: one recording fetch stands in
// for both servers and answers with real Response objects.
import { describe, expect, it, vi } from 'vitest';
import {
	ADMIN_API_TEXTS,
	PROFILE_PICTURE_API_TEXTS,
	SHARING_API_TEXTS,
	createAuthClient,
	createRelayApiRequest
} from '$lib/auth';
import { apiOrigin } from '$lib/config/endpoints';

const AUTH = 'https://accounts.example/api/auth';
const RELAY = 'wss://relay.example:8443/sync';
const TEXTS = { noSession: 'Sign in first.', offline: 'Offline.' };

interface Sent {
	url: string;
	method: string;
	headers: Headers;
	body: unknown;
}

interface Setup {
	/** Token of the signed-in session; null when nobody is signed in. */
	token?: string | null;
	relay?: string;
	answer?: () => Response;
}

function setup({ token = 'tok-1', relay = RELAY, answer = () => Response.json({}) }: Setup) {
	const sent: Sent[] = [];
	const fetch = (async (input: RequestInfo | URL, init: RequestInit = {}) => {
		const url = String(input);
		sent.push({
			url,
			method: init.method ?? 'GET',
			headers: new Headers(init.headers),
			body: init.body
		});
		if (url.startsWith(AUTH)) {
			return Response.json(token === null ? null : { user: { id: 'u1' }, session: { token } });
		}
		return answer();
	}) as typeof globalThis.fetch;
	const auth = createAuthClient({ baseUrl: AUTH, fetch, desktop: false });
	const request = createRelayApiRequest({
		getSession: auth.getSession,
		syncUrl: () => relay,
		apiOrigin: (url) => apiOrigin(url),
		fetch
	});
	return { request, sent };
}

describe('relayApiRequest', () => {
	it('asks for the session first, then sends the call with its bearer token to the relay origin', async () => {
		const { request, sent } = setup({ answer: () => Response.json({ shared: 3 }) });
		const result = await request(
			'/api/share/n1',
			{ method: 'PUT', headers: { 'content-type': 'application/json' }, body: '{"a":1}' },
			TEXTS
		);
		expect(result).toEqual({ shared: 3 });
		expect(sent.map((s) => s.url)).toEqual([
			AUTH + '/get-session',
			'https://relay.example:8443/api/share/n1'
		]);
		const call = sent[1];
		expect(call.method).toBe('PUT');
		expect(call.body).toBe('{"a":1}');
		expect(call.headers.get('content-type')).toBe('application/json');
		expect(call.headers.get('authorization')).toBe('Bearer tok-1');
	});

	it('overrides an Authorization header of the caller', async () => {
		const { request, sent } = setup({});
		await request('/x', { headers: { Authorization: 'Bearer forged' } }, TEXTS);
		expect(sent[1].headers.get('authorization')).toBe('Bearer tok-1');
	});

	it('resolves a 204 answer with nothing, without reading the body', async () => {
		const response = new Response(null, { status: 204 });
		const json = vi.spyOn(response, 'json');
		const text = vi.spyOn(response, 'text');
		const { request } = setup({ answer: () => response });
		await expect(request('/x', { method: 'DELETE' }, TEXTS)).resolves.toBeUndefined();
		expect(json).not.toHaveBeenCalled();
		expect(text).not.toHaveBeenCalled();
	});

	const failures: [string, () => Response, string][] = [
		[
			'502 with an HTML page',
			() => new Response('<html>Bad gateway</html>', { status: 502 }),
			'Failed (502)'
		],
		[
			'403 with an error text',
			() => Response.json({ error: 'No access' }, { status: 403 }),
			'No access'
		],
		[
			'404 with JSON but no error text',
			() => Response.json({ detail: 'x' }, { status: 404 }),
			'Failed (404)'
		],
		['500 with an empty body', () => new Response(null, { status: 500 }), 'Failed (500)']
	];

	it.each(failures)('fails on %s', async (_name, answer, message) => {
		const { request } = setup({ answer });
		await expect(request('/x', {}, TEXTS)).rejects.toThrow(message);
	});

	it('resolves a 2xx answer whose body is not JSON with an empty object', async () => {
		const { request } = setup({ answer: () => new Response('ok', { status: 200 }) });
		await expect(request('/x', {}, TEXTS)).resolves.toEqual({});
	});

	const refusals: [string, Setup, string][] = [
		['nobody is signed in', { token: null }, TEXTS.noSession],
		['nobody is signed in and there is no relay', { token: null, relay: '' }, TEXTS.noSession],
		['there is no relay', { relay: '' }, TEXTS.offline]
	];

	it.each(refusals)('refuses when %s, without calling the relay', async (_name, given, message) => {
		const { request, sent } = setup(given);
		await expect(request('/x', {}, TEXTS)).rejects.toThrow(message);
		expect(sent.map((s) => s.url)).toEqual([AUTH + '/get-session']);
	});

	it('passes on the rejection of an unreachable account server', async () => {
		const failure = new TypeError('fetch failed');
		const request = createRelayApiRequest({
			getSession: () => Promise.reject(failure),
			syncUrl: () => RELAY,
			apiOrigin: (url) => apiOrigin(url),
			fetch: () => Promise.reject(new Error('the relay must not be called'))
		});
		await expect(request('/x', {}, TEXTS)).rejects.toBe(failure);
	});

	it('has the texts of the three APIs', () => {
		expect([ADMIN_API_TEXTS, PROFILE_PICTURE_API_TEXTS, SHARING_API_TEXTS]).toEqual([
			{ noSession: 'Sign in to view admin.', offline: 'Admin is unavailable offline.' },
			{
				noSession: 'Sign in to update your profile picture.',
				offline: 'Profile pictures are unavailable offline.'
			},
			{ noSession: 'Sign in to manage sharing.', offline: 'Sharing is unavailable offline.' }
		]);
	});
});
