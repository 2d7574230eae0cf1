import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiOrigin, relayPicture } from '$lib/config/endpoints';

describe('apiOrigin', () => {
	const cases: [string, string | undefined, string][] = [
		['wss://relay.example/sync', undefined, 'https://relay.example'],
		['wss://relay.example:8443/sync', undefined, 'https://relay.example:8443'],
		['ws://relay.example:8443/sync', undefined, 'http://relay.example:8443'],
		['WS://h:8788/sync', undefined, 'http://h:8788'],
		['WsS://h/sync', undefined, 'https://h'],
		['/sync', 'https://app.example/x', 'https://app.example'],
		['/sync', 'http://127.0.0.1:5173/', 'http://127.0.0.1:5173'],
		['https://x.example/a/b', undefined, 'https://x.example'],
		['https://x.example:443/a/', 'http://other.example', 'https://x.example']
	];
	it.each(cases)('%s against %s → %s', (url, base, origin) => {
		expect(apiOrigin(url, base)).toBe(origin);
	});

	it('resolves a relative relay URL against the local machine when there is no window', () => {
		expect(typeof window).toBe('undefined');
		expect(apiOrigin('/sync')).toBe('http://127.0.0.1');
	});
});

describe('relayPicture', () => {
	const relay = 'http://127.0.0.1:8788';
	const cases: [unknown, string | null][] = [
		[
			`${relay}/api/profile-picture/u1?v=1700000000000`,
			`${relay}/api/profile-picture/u1?v=1700000000000`
		],
		[`${relay}/api/profile-picture/a%2Fb`, `${relay}/api/profile-picture/a%2Fb`],
		['https://tracker.example/admin-opened.gif', null],
		['https://tracker.example/api/profile-picture/u1?v=1', null],
		['http://127.0.0.1:9999/api/profile-picture/u1', null],
		['http://me@127.0.0.1:8788/api/profile-picture/u1', null],
		[`${relay}/api/profile-picture/`, null],
		[`${relay}/api/profile-picture/u1/more`, null],
		[`${relay}/api/profile-picture`, null],
		[`${relay}/api/admin/users`, null],
		['javascript:alert(1)', null],
		['/api/profile-picture/u1', null],
		['', null],
		[null, null],
		[7, null]
	];
	it.each(cases)('%j from the relay at http://127.0.0.1:8788 → %j', (value, shown) => {
		expect(relayPicture(value, relay)).toBe(shown);
	});

	it('takes the configured relay origin when none is given', () => {
		expect(relayPicture(`${relay}/api/profile-picture/u1`)).toBe(`${relay}/api/profile-picture/u1`);
		expect(relayPicture('https://relay.example/api/profile-picture/u1')).toBeNull();
	});
});

describe('syncUrl', () => {
	afterEach(() => {
		vi.doUnmock('$env/dynamic/public');
		vi.resetModules();
	});

	async function withEnv(env: Record<string, string>) {
		vi.resetModules();
		vi.doMock('$env/dynamic/public', () => ({ env }));
		return import('$lib/config/endpoints');
	}

	const cases: [Record<string, string>, string, string][] = [
		[{}, 'ws://127.0.0.1:8788/sync', 'http://127.0.0.1:8788'],
		[{ PUBLIC_SYNC_URL: '' }, 'ws://127.0.0.1:8788/sync', 'http://127.0.0.1:8788'],
		[
			{ PUBLIC_SYNC_URL: 'wss://relay.example:8443/sync' },
			'wss://relay.example:8443/sync',
			'https://relay.example:8443'
		]
	];
	it.each(cases)('env %j → %s, REST origin %s', async (env, url, origin) => {
		const endpoints = await withEnv(env);
		expect(endpoints.syncUrl()).toBe(url);
		expect(endpoints.apiOrigin()).toBe(origin);
	});
});
