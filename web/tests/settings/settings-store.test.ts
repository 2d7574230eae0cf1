// The settings store over the real store client, talking to a stand-in for the shell's
// key-value store service behind the script message handler, and over a local storage kept in
// a Map with the same text-only contract as the page's.
import { beforeEach, describe, expect, it, vi } from 'vitest';

interface Request {
	cmd: string;
	args: Record<string, unknown>;
}

const shell = vi.hoisted(() => {
	const fake = {
		file: new Map<string, unknown>(),
		requests: [] as Request[],
		failLoad: false,
		nextRid: 1,
		// The shell answers with JSON text.
		postMessage(message: unknown): Promise<unknown> {
			return fake.answer(message).then((value) => JSON.stringify(value ?? null));
		},
		answer(message: unknown): Promise<unknown> {
			const request = JSON.parse(message as string) as Request;
			fake.requests.push(request);
			const { cmd, args } = request;
			switch (cmd) {
				case 'plugin:store|load':
					if (fake.failLoad) return Promise.reject(new Error('store is broken'));
					return Promise.resolve(fake.nextRid++);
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

import { createSettingsStore, type StorageLike } from '$lib/settings';
import { loadStore } from '$lib/platform/store';

class MemoryStorage implements StorageLike {
	entries = new Map<string, string>();
	getItem(key: string): string | null {
		return this.entries.get(key) ?? null;
	}
	setItem(key: string, value: string): void {
		this.entries.set(key, String(value));
	}
	removeItem(key: string): void {
		this.entries.delete(key);
	}
}

let storage: MemoryStorage;

beforeEach(() => {
	shell.file.clear();
	shell.requests = [];
	shell.failLoad = false;
	storage = new MemoryStorage();
});

const desktopSettings = () => createSettingsStore({ loadStore, storage, desktop: true });
const browserSettings = () => createSettingsStore({ loadStore, storage, desktop: false });
const commands = () => shell.requests.map((request) => request.cmd);
const loads = () => commands().filter((cmd) => cmd === 'plugin:store|load');

describe('desktop build', () => {
	it('loads tavelo.json once, saving 100 ms after a change, with no defaults', async () => {
		const settings = desktopSettings();
		await settings.getSetting('tavelo:seeded', false);
		await settings.setSetting('tavelo:seeded', true);
		await settings.deleteSetting('tavelo:seeded');
		const loadRequests = shell.requests.filter((request) => request.cmd === 'plugin:store|load');
		expect(loadRequests).toEqual([
			{ cmd: 'plugin:store|load', args: { path: 'tavelo.json', options: { autoSave: 100 } } }
		]);
	});

	it('reads a value from the file and removes the local copy', async () => {
		shell.file.set('tavelo-sans-typeface', 'inter');
		storage.setItem('tavelo-sans-typeface', 'older');
		const settings = desktopSettings();
		expect(await settings.getSetting('tavelo-sans-typeface', 'miranda-sans')).toBe('inter');
		expect(storage.entries.has('tavelo-sans-typeface')).toBe(false);
		expect(commands()).not.toContain('plugin:store|set');
	});

	it('moves a local-only value into the file on its first read', async () => {
		storage.setItem('tavelo:mirror-folder', '{"path":"/home/u/notes"}');
		const settings = desktopSettings();
		expect(await settings.getSetting('tavelo:mirror-folder', null)).toEqual({
			path: '/home/u/notes'
		});
		expect(shell.file.get('tavelo:mirror-folder')).toEqual({ path: '/home/u/notes' });
		expect(commands()).toEqual([
			'plugin:store|load',
			'plugin:store|get',
			'plugin:store|set',
			'plugin:store|save'
		]);
		expect(storage.entries.size).toBe(0);

		// The second read comes from the file alone.
		shell.requests = [];
		expect(await settings.getSetting('tavelo:mirror-folder', null)).toEqual({
			path: '/home/u/notes'
		});
		expect(commands()).toEqual(['plugin:store|get']);
	});

	it('treats a null in the file as absent', async () => {
		const settings = desktopSettings();
		await settings.setSetting('tavelo:known-real-account', null);
		expect(shell.file.get('tavelo:known-real-account')).toBeNull();
		expect(shell.file.has('tavelo:known-real-account')).toBe(true);
		expect(await settings.getSetting('tavelo:known-real-account', false)).toBe(false);

		storage.setItem('tavelo:known-real-account', 'true');
		expect(await settings.getSetting('tavelo:known-real-account', false)).toBe(true);
		expect(shell.file.get('tavelo:known-real-account')).toBe(true);
		expect(storage.entries.size).toBe(0);
	});

	it('returns the fallback for a missing key and writes nothing', async () => {
		const settings = desktopSettings();
		expect(await settings.getSetting('tavelo:seeded', 'nothing')).toBe('nothing');
		expect(commands()).toEqual(['plugin:store|load', 'plugin:store|get']);
		expect(shell.file.size).toBe(0);
		expect(storage.entries.size).toBe(0);
	});

	it('sets in the file, saves and drops the local copy', async () => {
		storage.setItem('tavelo-note-mode:n1', 'raw');
		const settings = desktopSettings();
		await settings.setSetting('tavelo-note-mode:n1', 'preview');
		expect(shell.file.get('tavelo-note-mode:n1')).toBe('preview');
		expect(commands().slice(-2)).toEqual(['plugin:store|set', 'plugin:store|save']);
		expect(storage.entries.size).toBe(0);
	});

	it('deletes from the file, saves and drops the local copy', async () => {
		shell.file.set('tavelo:seeded', true);
		storage.setItem('tavelo:seeded', 'true');
		const settings = desktopSettings();
		await settings.deleteSetting('tavelo:seeded');
		expect(shell.file.has('tavelo:seeded')).toBe(false);
		expect(commands().slice(-2)).toEqual(['plugin:store|delete', 'plugin:store|save']);
		expect(storage.entries.size).toBe(0);
		expect(await settings.getSetting('tavelo:seeded', false)).toBe(false);
	});

	it('shares one load among ten concurrent first calls', async () => {
		shell.file.set('tavelo:seeded', true);
		const settings = desktopSettings();
		const results = await Promise.all(
			Array.from({ length: 10 }, () => settings.getSetting('tavelo:seeded', false))
		);
		expect(results).toEqual(Array(10).fill(true));
		expect(loads()).toHaveLength(1);
	});

	it('uses local storage for the rest of the run after a failed load, without retrying', async () => {
		shell.failLoad = true;
		const settings = desktopSettings();
		const first = await Promise.all([
			settings.getSetting('tavelo:seeded', false),
			settings.setSetting('tavelo:seeded', true)
		]);
		expect(first[0]).toBe(false);
		expect(storage.getItem('tavelo:seeded')).toBe('true');

		shell.failLoad = false;
		expect(await settings.getSetting('tavelo:seeded', false)).toBe(true);
		await settings.setSetting('tavelo-sans-typeface', 'inter');
		expect(storage.getItem('tavelo-sans-typeface')).toBe('inter');
		await settings.deleteSetting('tavelo:seeded');
		expect(storage.getItem('tavelo:seeded')).toBeNull();
		expect(commands()).toEqual(['plugin:store|load']);
	});

	it('lets a failure after the load reach the caller', async () => {
		const settings = desktopSettings();
		await settings.getSetting('k', null);
		const post = shell.postMessage;
		shell.postMessage = () => Promise.reject(new Error('disk full'));
		try {
			await expect(settings.setSetting('k', 1)).rejects.toBe('disk full');
		} finally {
			shell.postMessage = post;
		}
	});
});

// What local storage holds, what the caller passes as fallback, what comes back; the same in
// both builds, since the desktop build falls back to local storage when the file lacks a key.
const localReads: [string, string, unknown, unknown][] = [
	['text that is not JSON, text fallback', 'raw', 'preview', 'raw'],
	['text that is not JSON, null fallback', 'miranda serif', null, 'miranda serif'],
	['text that is not JSON, boolean fallback', 'yes please', false, false],
	['text that is not JSON, number fallback', '{broken', 0, 0],
	['the text 42', '42', 'fallback', 42],
	['a JSON text', '"quoted"', null, 'quoted'],
	['a JSON object', '{"a":[1,2]}', null, { a: [1, 2] }],
	['false', 'false', true, false]
];

describe.each([
	['browser build', browserSettings],
	['desktop build', desktopSettings]
])('%s reading local storage', (_, make) => {
	it.each(localReads)('%s', async (_case, stored, fallback, expected) => {
		storage.setItem('key', stored);
		expect(await make().getSetting('key', fallback)).toEqual(expected);
	});
});

describe('browser build', () => {
	it('never touches the shell', async () => {
		const settings = browserSettings();
		await settings.setSetting('a', 1);
		await settings.getSetting('a', 0);
		await settings.deleteSetting('a');
		expect(shell.requests).toEqual([]);
	});

	const writes: [string, unknown, string | null][] = [
		['text, stored unchanged', 'raw', 'raw'],
		['text that looks like JSON', '42', '42'],
		['empty text', '', ''],
		['null, removes', null, null],
		['undefined, removes', undefined, null],
		['number', 1700000000000, '1700000000000'],
		['boolean', true, 'true'],
		['object', { model: 'm', on: false }, '{"model":"m","on":false}'],
		['array', ['a', 1], '["a",1]']
	];
	it.each(writes)('writes %s', async (_case, value, stored) => {
		storage.setItem('key', 'before');
		await browserSettings().setSetting('key', value);
		expect(storage.getItem('key')).toBe(stored);
	});

	it('deletes the local entry and leaves others', async () => {
		storage.setItem('a', '1');
		storage.setItem('b', '2');
		const settings = browserSettings();
		await settings.deleteSetting('a');
		expect([...storage.entries]).toEqual([['b', '2']]);
		expect(await settings.getSetting('a', 'gone')).toBe('gone');
	});

	it('returns the fallback for a missing key and writes nothing', async () => {
		expect(await browserSettings().getSetting('missing', { x: 1 })).toEqual({ x: 1 });
		expect(storage.entries.size).toBe(0);
	});
});
