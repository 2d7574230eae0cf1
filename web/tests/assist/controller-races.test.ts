// A send raced by everything that stops it, at each place where it waits: the controller over the
// real store (SQLite) and adapter, the send held at a gate while the user acts, timers faked so
// that "everything has settled" means exactly that.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssistController } from '$lib/assist/controller.svelte';
import type { ConversationRecord } from '$lib/assist/store';
import { ControllerFixture, type GatePoint } from './controller-fixture';

let f: ControllerFixture;
beforeEach(() => {
	vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
	f = new ControllerFixture();
});
afterEach(() => {
	f.dispose();
	vi.useRealTimers();
});

const settled = () => vi.runAllTimersAsync();

/** Two conversations with one exchange each; the first is shown. */
async function twoConversations(
	c: AssistController
): Promise<[ConversationRecord, ConversationRecord]> {
	const made: ConversationRecord[] = [];
	for (const [question, answer] of [
		['What is packed?', 'The tent.'],
		['Budget?', '200.']
	]) {
		await c.newConversation();
		c.draft = question;
		const sending = c.send();
		(await f.waitForChat(made.length + 1)).answer(answer);
		await sending;
		made.push(c.current!);
	}
	await c.openConversation(made[0].id);
	return [made[0], made[1]];
}

const points: [string, GatePoint][] = [
	['reading a context note', 'read note'],
	['creating the conversation', /^insert into "assist_conversation"/],
	['reading the history', /^select .* from "assist_message"/],
	['storing the question', /^insert into "assist_message"/],
	['storing a reference', /^insert into "assist_conversation_ref"/],
	['waiting for the answer', 'chat']
];

type Action =
	'Stop' | 'closing the panel' | 'switching the conversation' | 'deleting the conversation';
const actions: Action[] = [
	'Stop',
	'closing the panel',
	'switching the conversation',
	'deleting the conversation'
];

// A conversation being made is not shown yet, so it cannot be deleted.
const rows = points.flatMap(([where, point]) =>
	actions
		.filter(
			(action) => !(where === 'creating the conversation' && action === 'deleting the conversation')
		)
		.map((action) => ({ where, point, action }))
);

describe('a send stopped while it waits', () => {
	it.each(rows)('$action while $where', async ({ where, point, action }) => {
		const c = await f.ready();
		const [a, b] = await twoConversations(c);
		const chatsBefore = f.chats.length;
		// A new conversation is made only from the list.
		const fromNew = where === 'creating the conversation';
		if (fromNew) c.backToList();
		const from = fromNew ? null : a;
		const gate = f.holdAt(point);
		c.draft = 'tent';
		const sending = c.send();
		expect(c.busy).toBe(true);
		await gate.reached;

		if (action === 'Stop') c.cancel();
		else if (action === 'closing the panel') c.closePanel();
		else if (action === 'switching the conversation') await c.openConversation(b.id);
		else await c.deleteConversation(a.id);
		// Stopped at once: Stop turns back into Send.
		expect(c.streaming).toBeNull();
		expect(c.busy).toBe(false);

		gate.open();
		await sending;
		await settled();
		const sentNow = f.chats.slice(chatsBefore);
		if (where === 'waiting for the answer') {
			expect(sentNow).toHaveLength(1);
			expect(f.cancels).toEqual([sentNow[0].request.requestId]);
			sentNow[0].answer('An answer that came after the stop.');
			await settled();
		} else {
			// The request never went out.
			expect(sentNow).toEqual([]);
		}
		expect(c.error).toBe('');

		const conversations = await f.store().listConversations('local');
		const made = conversations.filter((x) => x.id !== a.id && x.id !== b.id);
		const sentIn = from ?? made[0] ?? null;
		const stored = sentIn ? await f.store().listMessages(sentIn.id) : [];
		const asked = stored.filter((m) => m.content === 'tent');
		// Nothing of an answer is ever stored.
		expect(stored.some((m) => m.content === 'An answer that came after the stop.')).toBe(false);
		if (where === 'reading a context note') {
			// Stopped before anything was stored: no question, no new conversation, the text kept.
			expect(asked).toEqual([]);
			expect(made).toEqual([]);
			if (action !== 'switching the conversation') expect(c.draft).toBe('tent');
		} else if (action === 'deleting the conversation') {
			expect(conversations.map((x) => x.id)).toEqual([b.id]);
			expect(stored).toEqual([]);
		} else {
			// The question stays, once, in the conversation it was sent from, without an answer.
			expect(asked).toHaveLength(1);
			expect(stored.at(-1)!.content).toBe('tent');
			expect(made).toHaveLength(fromNew ? 1 : 0);
		}
		if (action === 'switching the conversation') {
			// The panel shows the other conversation with its own messages only.
			expect(c.current?.id).toBe(b.id);
			expect(c.messages.map((m) => m.content)).toEqual(['Budget?', '200.']);
		}
		if (action === 'closing the panel') expect(c.open).toBe(false);
	});
});

describe('a second send while the first waits', () => {
	it.each(points.filter(([where]) => where !== 'creating the conversation'))(
		'while %s starts no second request and keeps the new text',
		async (_where, point) => {
			const c = await f.ready();
			const [a] = await twoConversations(c);
			const chatsBefore = f.chats.length;
			const gate = f.holdAt(point);
			c.draft = 'tent';
			const first = c.send();
			await gate.reached;
			c.draft = 'And the stove?';
			await c.send();
			gate.open();
			const chat = await f.waitForChat(chatsBefore + 1);
			chat.answer('200.');
			await first;
			await settled();
			expect(f.chats).toHaveLength(chatsBefore + 1);
			// The turn went out with its conversation's history.
			expect(chat.request.messages.slice(0, 2)).toEqual([
				{ role: 'user', content: 'What is packed?' },
				{ role: 'assistant', content: 'The tent.' }
			]);
			expect(chat.request.messages).toHaveLength(3);
			expect(chat.request.messages[2].content).toMatch(/\ntent$/);
			expect((await f.store().listMessages(a.id)).map((m) => m.content)).toEqual([
				'What is packed?',
				'The tent.',
				'tent',
				'200.'
			]);
			// What the user typed meanwhile is still in the composer.
			expect(c.draft).toBe('And the stove?');
		}
	);
});
