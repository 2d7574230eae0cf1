// The adapter over the shell's assistant commands, with a bridge that answers as the shell does:
// token messages on the channel, then the command's answer or its error text.
import { describe, expect, it } from 'vitest';

import {
	AssistCancelled,
	createAssistClient,
	type AssistBridge,
	type ChatRequest
} from '$lib/assist/client';

interface Call {
	cmd: string;
	args: Record<string, unknown>;
}

/** A shell whose assist_chat waits for `finish` to answer. */
function scriptedShell() {
	const calls: Call[] = [];
	let channel: ((message: unknown) => void) | null = null;
	let settle: { resolve(v: unknown): void; reject(e: unknown): void } | null = null;
	const bridge: AssistBridge = {
		invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
			calls.push({ cmd, args });
			if (cmd !== 'assist_chat') return Promise.resolve(null as T);
			return new Promise<T>((resolve, reject) => {
				settle = { resolve: resolve as (v: unknown) => void, reject };
			});
		},
		channel(onMessage) {
			channel = onMessage;
			return '__CHANNEL__:1';
		}
	};
	return {
		bridge,
		calls,
		token: (text: string) => channel?.({ type: 'token', text }),
		send: (message: unknown) => channel?.(message),
		answer: (content: string) => settle?.resolve({ content, usage: null, stopReason: 'stop' }),
		fail: (text: string) => settle?.reject(text)
	};
}

const request: ChatRequest = {
	model: 'm',
	system: 'be brief',
	messages: [{ role: 'user', content: 'hi' }],
	maxTokens: 4096
};

describe('AssistClient.chat', () => {
	it('sends the request with its id, base URL and channel, and passes tokens on', async () => {
		const shell = scriptedShell();
		const client = createAssistClient(
			'local',
			{ provider: 'compatible', baseUrl: ' http://127.0.0.1:1/v1 ' },
			shell.bridge
		);
		const tokens: string[] = [];
		const answer = client.chat(request, (t) => tokens.push(t), new AbortController().signal);
		shell.token('Hel');
		shell.send({ type: 'other', text: 'x' });
		shell.token('lo');
		shell.answer('Hello');
		expect(await answer).toEqual({ content: 'Hello', usage: null, stopReason: 'stop' });
		expect(tokens).toEqual(['Hel', 'lo']);
		const { request: sent, onEvent } = shell.calls[0].args as {
			request: Record<string, unknown>;
			onEvent: unknown;
		};
		expect(Object.keys(sent)).toEqual([
			'requestId',
			'workspaceId',
			'provider',
			'baseUrl',
			'model',
			'system',
			'messages',
			'maxTokens'
		]);
		expect(sent).toMatchObject({
			workspaceId: 'local',
			provider: 'compatible',
			baseUrl: 'http://127.0.0.1:1/v1'
		});
		expect(onEvent).toBe('__CHANNEL__:1');
	});

	it.each([
		['anthropic', 'http://x', null],
		['openai', 'http://x', null],
		['compatible', '   ', null]
	] as const)('sends no base URL for %s with %o', async (provider, baseUrl, sent) => {
		const shell = scriptedShell();
		const client = createAssistClient('local', { provider, baseUrl }, shell.bridge);
		await client.listModels();
		expect(shell.calls[0]).toEqual({
			cmd: 'assist_list_models',
			args: { workspaceId: 'local', provider, baseUrl: sent }
		});
	});

	it('a stop cancels in the shell, drops later tokens and ends as AssistCancelled', async () => {
		const shell = scriptedShell();
		const client = createAssistClient('local', { provider: 'openai', baseUrl: '' }, shell.bridge);
		const stop = new AbortController();
		const tokens: string[] = [];
		const answer = client.chat(request, (t) => tokens.push(t), stop.signal);
		shell.token('a');
		stop.abort();
		shell.token('b');
		shell.fail('cancelled');
		await expect(answer).rejects.toBeInstanceOf(AssistCancelled);
		const requestId = (shell.calls[0].args.request as { requestId: string }).requestId;
		expect(shell.calls[1]).toEqual({ cmd: 'assist_cancel', args: { requestId } });
		expect(tokens).toEqual(['a']);
	});

	it('a stop after the shell finished still ends as cancelled, never with the answer', async () => {
		const shell = scriptedShell();
		const client = createAssistClient('local', { provider: 'openai', baseUrl: '' }, shell.bridge);
		const stop = new AbortController();
		const answer = client.chat(request, undefined, stop.signal);
		// The shell's answer is on its way when the user presses Stop.
		shell.answer('done');
		stop.abort();
		await expect(answer).rejects.toBeInstanceOf(AssistCancelled);
	});

	it('sends nothing when already stopped', async () => {
		const shell = scriptedShell();
		const client = createAssistClient('local', { provider: 'openai', baseUrl: '' }, shell.bridge);
		const stop = new AbortController();
		stop.abort();
		await expect(client.chat(request, undefined, stop.signal)).rejects.toBeInstanceOf(
			AssistCancelled
		);
		expect(shell.calls).toEqual([]);
	});

	it.each([
		['the shell’s text', 'api.openai.com rejected the API key (401 Unauthorized).'],
		['a second chat under the id', 'cancelled']
	])('a failure with %s', async (_what, text) => {
		const shell = scriptedShell();
		const client = createAssistClient('local', { provider: 'openai', baseUrl: '' }, shell.bridge);
		const answer = client.chat(request, undefined, new AbortController().signal);
		shell.fail(text);
		if (text === 'cancelled') await expect(answer).rejects.toBeInstanceOf(AssistCancelled);
		else await expect(answer).rejects.toThrow(new Error(text));
	});
});
