// The page's end of the shell link, driven the way the shell drives it: requests land in a fake
// script message handler, replies and deliveries come back through window.__TAVELO__.receive.
import { afterEach, describe, expect, it, vi } from 'vitest';

type Answer = (request: unknown) => unknown;

const shell = vi.hoisted(() => {
	const fake = {
		requests: [] as unknown[],
		answer: (() => null) as Answer,
		postMessage(request: unknown): Promise<unknown> {
			// The page posts its request as JSON text.
			const copy: unknown = JSON.parse(request as string);
			fake.requests.push(copy);
			try {
				// The shell answers with JSON text.
				return Promise.resolve(JSON.stringify(fake.answer(copy) ?? null));
			} catch (failure) {
				return Promise.reject(failure);
			}
		}
	};
	vi.stubGlobal('window', { webkit: { messageHandlers: { tavelo: fake } } });
	return fake;
});

import { Channel, SHELL_UNAVAILABLE, invoke, listen } from '$lib/platform/bridge';

const bridge = window.__TAVELO__!;

afterEach(() => {
	shell.requests = [];
	shell.answer = () => null;
});

describe('invoke', () => {
	it.each([
		['a result object', 'mirror_scan', { root: '/notes' }, { files: 3 }],
		['a number', 'note_count', {}, 12],
		['null', 'plugin:window|close', {}, null]
	])('resolves %s and posts {cmd, args}', async (_, cmd, args, result) => {
		shell.answer = () => result;
		await expect(invoke(cmd, args)).resolves.toEqual(result);
		expect(shell.requests).toEqual([{ cmd, args }]);
	});

	it('posts empty args when none are given', async () => {
		await invoke('plugin:window|close');
		expect(shell.requests).toEqual([{ cmd: 'plugin:window|close', args: {} }]);
	});

	it.each([
		[
			'an Error',
			new Error('The folder /notes is not readable'),
			'The folder /notes is not readable'
		],
		['a plain string', 'Permission denied', 'Permission denied']
	])('rejects with the plain text when the shell fails with %s, once', async (_, failure, text) => {
		shell.answer = () => {
			throw failure;
		};
		const outcome = await invoke('mirror_scan', { root: '/notes' }).catch((e: unknown) => e);
		expect(outcome).toBe(text);
		expect(shell.requests).toHaveLength(1);
	});

	const large = Uint8Array.from({ length: 1_000_000 }, (_, i) => (i * 7919) % 256);
	it.each([
		['a Uint8Array', new Uint8Array([0, 1, 2, 253, 254, 255]), 'AAEC/f7/'],
		['an ArrayBuffer', new Uint8Array([104, 105]).buffer, 'aGk='],
		['a view into part of a buffer', new Uint8Array([9, 0xff, 0xfe, 9]).subarray(1, 3), '//4='],
		['no bytes', new Uint8Array(0), ''],
		['a large payload', large, Buffer.from(large).toString('base64')]
	])('sends %s as base64 bytes', async (_, bytes, base64) => {
		await invoke('attachment_put', bytes);
		expect(shell.requests).toEqual([{ cmd: 'attachment_put', bytes: base64 }]);
	});

	it('sends a Channel argument as its marker text', async () => {
		const channel = new Channel<string>();
		await invoke('assist_chat', { request: { prompt: 'hi' }, onEvent: channel });
		expect(shell.requests).toEqual([
			{
				cmd: 'assist_chat',
				args: { request: { prompt: 'hi' }, onEvent: `__CHANNEL__:${channel.id}` }
			}
		]);
		expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
	});

	it('rejects with the "not available" text without a shell', async () => {
		const webkit = window.webkit;
		window.webkit = undefined;
		try {
			await expect(invoke('mirror_scan', {})).rejects.toBe(SHELL_UNAVAILABLE);
			expect(SHELL_UNAVAILABLE).toBe('The desktop shell is not available');
		} finally {
			window.webkit = webkit;
		}
	});
});

const message = (index: number) => ({ index, message: `m${index}` });
const end = (index: number) => ({ index, end: true });
// A burst as the shell sends it: messages at consecutive indices from `index`.
const run = (index: number, ...texts: string[]) => ({ index, messages: texts });

describe('Channel', () => {
	it.each([
		['in order', [message(0), message(1), message(2)], ['m0', 'm1', 'm2'], false],
		['1, 0, 2', [message(1), message(0), message(2)], ['m0', 'm1', 'm2'], false],
		['reversed', [message(2), message(1), message(0)], ['m0', 'm1', 'm2'], false],
		['with a gap', [message(0), message(2)], ['m0'], false],
		['with a repeat', [message(0), message(0), message(1)], ['m0', 'm1'], false],
		['end mark last', [message(0), message(1), end(2)], ['m0', 'm1'], true],
		['end mark before 2', [message(0), message(1), end(3), message(2)], ['m0', 'm1', 'm2'], true],
		['end mark first', [end(2), message(1), message(0)], ['m0', 'm1'], true],
		['end mark alone', [end(0)], [], true],
		['end mark with a gap', [message(0), end(2)], ['m0'], false],
		['one run then the end mark', [run(0, 'a', 'b', 'c'), end(3)], ['a', 'b', 'c'], true],
		[
			'runs and single messages mixed',
			[run(0, 'a'), message(1), run(2, 'b', 'c')],
			['a', 'm1', 'b', 'c'],
			false
		],
		['a later run first', [run(2, 'c', 'd'), run(0, 'a', 'b'), end(4)], ['a', 'b', 'c', 'd'], true],
		['the end mark before its run', [end(2), run(0, 'a', 'b')], ['a', 'b'], true],
		['a run overlapping what came', [run(0, 'a', 'b'), run(1, 'x', 'c')], ['a', 'b', 'c'], false],
		['a run past the end mark', [end(1), run(0, 'a', 'b', 'c')], ['a'], true],
		['an empty run', [run(0), message(0)], ['m0'], false]
	])(
		'hands on messages arriving %s in index order, runs unpacked',
		(_, arrivals, expected, closed) => {
			const seen: string[] = [];
			const channel = new Channel<string>((m) => seen.push(m));
			let closes = 0;
			channel.onclose = () => closes++;
			for (const arrival of arrivals)
				bridge.receive({ kind: 'channel', id: channel.id, ...arrival });
			expect(seen).toEqual(expected);
			expect(closes).toBe(closed ? 1 : 0);
		}
	);

	it('hands on two chats sent as interleaved runs each in its own order, each ending once', () => {
		const seen: string[] = [];
		const a = new Channel<{ type: string; text: string }>((m) => seen.push(`a:${m.text}`));
		const b = new Channel<{ type: string; text: string }>((m) => seen.push(`b:${m.text}`));
		a.onclose = () => seen.push('a:end');
		b.onclose = () => seen.push('b:end');
		const tokens = (from: number, count: number) =>
			Array.from({ length: count }, (_, k) => ({ type: 'token', text: `t${from + k}` }));
		bridge.receive([
			{ kind: 'channel', id: a.id, index: 0, messages: tokens(0, 3) },
			{ kind: 'channel', id: b.id, index: 0, messages: tokens(0, 2) },
			{ kind: 'channel', id: a.id, index: 3, messages: tokens(3, 2) },
			{ kind: 'channel', id: b.id, index: 2, end: true }
		]);
		bridge.receive([{ kind: 'channel', id: a.id, index: 5, end: true }]);
		expect(seen).toEqual([
			'a:t0',
			'a:t1',
			'a:t2',
			'b:t0',
			'b:t1',
			'a:t3',
			'a:t4',
			'b:end',
			'a:end'
		]);
	});

	it('hands on the rest of a run and ends after a handler throws on one of its messages', () => {
		const seen: string[] = [];
		const channel = new Channel<string>((m) => {
			seen.push(m);
			if (m === 'b') throw new Error('handler broke');
		});
		let closes = 0;
		channel.onclose = () => closes++;
		expect(() =>
			bridge.receive([
				{ kind: 'channel', id: channel.id, ...run(0, 'a', 'b', 'c') },
				{ kind: 'channel', id: channel.id, ...end(3) }
			])
		).toThrow('handler broke');
		expect(seen).toEqual(['a', 'b', 'c']);
		expect(closes).toBe(1);
	});

	it('stops listening once its end mark has taken effect', () => {
		const seen: string[] = [];
		const channel = new Channel<string>((m) => seen.push(m));
		let closes = 0;
		channel.onclose = () => closes++;
		for (const arrival of [message(0), message(1), end(3), message(2), message(3), end(4)]) {
			bridge.receive({ kind: 'channel', id: channel.id, ...arrival });
		}
		expect(seen).toEqual(['m0', 'm1', 'm2']);
		expect(closes).toBe(1);
	});

	it('hands on to an onmessage set after construction', () => {
		const channel = new Channel<number>();
		const seen: number[] = [];
		channel.onmessage = (m) => seen.push(m);
		bridge.receive({ kind: 'channel', id: channel.id, index: 0, message: 42 });
		expect(seen).toEqual([42]);
	});

	it('gives each channel its own whole-number id', () => {
		const ids = Array.from({ length: 100 }, () => new Channel().id);
		expect(new Set(ids).size).toBe(100);
		for (const id of ids) expect(Number.isInteger(id) && id >= 0 && id <= 0xffffffff).toBe(true);
	});
});

describe('listen', () => {
	it('subscribes, delivers events, and unsubscribes with the event id', async () => {
		shell.answer = () => 7;
		const seen: unknown[] = [];
		const unlisten = await listen<{ state: string }>('sync-status', (e) => seen.push(e));

		expect(shell.requests).toHaveLength(1);
		const [listenRequest] = shell.requests as { cmd: string; args: { handler: number } }[];
		expect(listenRequest).toEqual({
			cmd: 'plugin:event|listen',
			args: { event: 'sync-status', target: { kind: 'Any' }, handler: expect.any(Number) }
		});
		const handler = listenRequest.args.handler;
		const delivery = { event: 'sync-status', id: 7, payload: { state: 'online' } };

		bridge.receive({ kind: 'event', handler, ...delivery });
		expect(seen).toEqual([delivery]);

		shell.answer = () => null;
		await unlisten();
		expect(shell.requests[1]).toEqual({
			cmd: 'plugin:event|unlisten',
			args: { event: 'sync-status', eventId: 7 }
		});
		bridge.receive({ kind: 'event', handler, ...delivery });
		expect(seen).toEqual([delivery]);
	});

	it('rejects with the shell text when the subscription is refused', async () => {
		shell.answer = () => {
			throw new Error('Event name is not allowed');
		};
		await expect(listen('nope', () => {})).rejects.toBe('Event name is not allowed');
	});
});

describe('receive', () => {
	it('hands on a batch in order, across channels and events, with channel indices kept', async () => {
		const seen: string[] = [];
		const a = new Channel<string>((m) => seen.push(`a:${m}`));
		const b = new Channel<string>((m) => seen.push(`b:${m}`));
		a.onclose = () => seen.push('a:end');
		shell.answer = () => 3;
		await listen<string>('tavelo-mirror', (e) => seen.push(`event:${e.payload}`));
		const { handler } = (shell.requests[0] as { args: { handler: number } }).args;
		const frames = Array.from({ length: 500 }, (_, i) => ({
			kind: 'channel',
			id: a.id,
			index: i,
			message: `${i}`
		}));

		bridge.receive([
			{ kind: 'channel', id: b.id, index: 1, message: 'late' },
			...frames.slice(0, 250),
			{ kind: 'event', handler, event: 'tavelo-mirror', id: 3, payload: 'changed' },
			['nested', 'ignored'],
			null,
			...frames.slice(250),
			{ kind: 'channel', id: a.id, index: 500, end: true },
			{ kind: 'channel', id: b.id, index: 0, message: 'early' }
		]);
		expect(seen).toEqual([
			...frames.slice(0, 250).map((f) => `a:${f.message}`),
			'event:changed',
			...frames.slice(250).map((f) => `a:${f.message}`),
			'a:end',
			'b:early',
			'b:late'
		]);
	});

	it('still hands on the rest of a batch after a handler throws, then throws its error', () => {
		const seen: string[] = [];
		const failing = new Channel<string>(() => {
			throw new Error('handler broke');
		});
		const other = new Channel<string>((m) => seen.push(m));
		expect(() =>
			bridge.receive([
				{ kind: 'channel', id: other.id, index: 0, message: 'before' },
				{ kind: 'channel', id: failing.id, index: 0, message: 'x' },
				{ kind: 'channel', id: other.id, index: 1, message: 'after' }
			])
		).toThrow('handler broke');
		expect(seen).toEqual(['before', 'after']);
	});

	it('ignores malformed messages and unknown ids without throwing', () => {
		const seen: unknown[] = [];
		const channel = new Channel((m) => seen.push(m));
		const garbage: unknown[] = [
			null,
			undefined,
			'{"kind":"channel"}',
			42,
			[],
			{},
			{ kind: 'channel' },
			{ kind: 'channel', id: String(channel.id), index: 0, message: 'x' },
			{ kind: 'channel', id: channel.id, index: '0', message: 'x' },
			{ kind: 'channel', id: channel.id, index: 0.5, message: 'x' },
			{ kind: 'channel', id: channel.id, index: -1, message: 'x' },
			{ kind: 'event', handler: channel.id, event: 'x', id: 1, payload: 'x' },
			{ kind: 'channel', id: channel.id + 1, index: 0, message: 'x' },
			{ kind: 'event', handler: 'abc', event: 'x', id: 1, payload: null },
			{ kind: 'other', id: channel.id, index: 0, message: 'x' }
		];
		for (const message of garbage) expect(() => bridge.receive(message)).not.toThrow();
		expect(seen).toEqual([]);

		bridge.receive({ kind: 'channel', id: channel.id, index: 0, message: 'first' });
		expect(seen).toEqual(['first']);
	});
});
