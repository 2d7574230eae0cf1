import { describe, expect, it } from 'vitest';

import {
	defaultAssistSettings,
	isLocalHost,
	normalizeAssistSettings,
	privacyNotice,
	providerHost
} from '$lib/assist/settings';

describe('normalizeAssistSettings', () => {
	it.each([
		['not an object', 'openai', {}],
		['null', null, {}],
		[
			'an unknown provider, a blank model and a budget under 500',
			{ provider: 'mistral', model: '   ', contextBudget: 499 },
			{ provider: 'anthropic', model: 'claude-opus-5', contextBudget: 12000 }
		],
		['a budget with a fraction', { contextBudget: 800.6 }, { contextBudget: 801 }],
		['a half budget rounds upward', { contextBudget: 1234.5 }, { contextBudget: 1235 }],
		['a budget given as text', { contextBudget: '750' }, { contextBudget: 750 }],
		['a budget that is no number', { contextBudget: 'lots' }, { contextBudget: 12000 }],
		['an infinite budget', { contextBudget: Infinity }, { contextBudget: 12000 }],
		['privacy stored as text', { privacyAcknowledged: 'true' }, { privacyAcknowledged: false }],
		['privacy acknowledged', { privacyAcknowledged: true }, { privacyAcknowledged: true }],
		[
			'compatible with an empty model keeps it empty',
			{ provider: 'compatible', model: '', baseUrl: '  http://localhost:11434/v1  ' },
			{ provider: 'compatible', model: '', baseUrl: 'http://localhost:11434/v1' }
		],
		['openai without model', { provider: 'openai' }, { provider: 'openai', model: 'gpt-4o' }],
		['a model with blanks around it', { model: ' m1 ' }, { model: 'm1' }],
		['a base URL that is no text', { baseUrl: 42 }, { baseUrl: '' }],
		[
			'unknown actions',
			{ summariseAction: 'paste', writeAction: 'new-note' },
			{ summariseAction: 'cursor', writeAction: 'new-note' }
		]
	])('%s', (_what, stored, expected) => {
		expect(normalizeAssistSettings(stored)).toEqual({ ...defaultAssistSettings(), ...expected });
	});

	it('drops fields it does not know', () => {
		expect(Object.keys(normalizeAssistSettings({ apiKey: 'sk-1', extra: 1 })).sort()).toEqual(
			Object.keys(defaultAssistSettings()).sort()
		);
	});
});

describe('where the notes go', () => {
	const compatible = (baseUrl: string) => ({ provider: 'compatible' as const, baseUrl });
	it.each([
		[
			{ provider: 'anthropic' as const, baseUrl: 'http://ignored' },
			'api.anthropic.com',
			'When you use Assist, the notes it references are sent to Anthropic at api.anthropic.com.'
		],
		[
			{ provider: 'openai' as const, baseUrl: '' },
			'api.openai.com',
			'When you use Assist, the notes it references are sent to OpenAI at api.openai.com.'
		],
		[
			compatible(' http://127.0.0.1:8080/v1 '),
			'127.0.0.1',
			'When you use Assist, the notes it references are sent to a model running on this machine.'
		],
		[
			compatible('http://[::1]:1234'),
			'[::1]',
			'When you use Assist, the notes it references are sent to a model running on this machine.'
		],
		[
			compatible('https://gpu.example.com/v1'),
			'gpu.example.com',
			'When you use Assist, the notes it references are sent to the server at gpu.example.com.'
		],
		[
			compatible('not a url'),
			null,
			'When you use Assist, the notes it references are sent to the server at the base URL you configure.'
		]
	])('%o', (settings, host, notice) => {
		expect(providerHost(settings)).toBe(host);
		expect(privacyNotice(settings)).toBe(notice);
	});

	it.each([
		['localhost', true],
		['LOCALHOST', true],
		['0.0.0.0', true],
		['::1', true],
		['studio.local', true],
		['local', false],
		['localhost.example.com', false],
		['', false],
		[null, false]
	])('isLocalHost(%o) is %o', (host, local) => {
		expect(isLocalHost(host)).toBe(local);
	});
});
