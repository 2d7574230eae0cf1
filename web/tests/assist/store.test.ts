// The conversation store on a real SQLite file migrated with the shell's script, through a
// handle that answers as the shell's SQL service does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { SqliteAssistStore } from '$lib/assist/store';
import { migratedFile, openService, rowsOf, type TempDatabase } from './sqlite';

let db: TempDatabase;
let service: ReturnType<typeof openService>;
let store: SqliteAssistStore;

beforeEach(() => {
	db = migratedFile();
	service = openService(db.file);
	store = new SqliteAssistStore(service);
});

afterEach(() => {
	vi.useRealTimers();
	service.close();
	db.remove();
});

const at = (ms: number) => vi.useFakeTimers({ now: ms, toFake: ['Date'] });

describe('SqliteAssistStore', () => {
	it('creates conversations without a title and lists a workspace newest first', async () => {
		at(1000);
		const first = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: ''
		});
		at(2000);
		const second = await store.createConversation({
			workspaceId: 'local',
			provider: 'anthropic',
			model: 'claude-opus-5',
			title: 'Plan'
		});
		await store.createConversation({ workspaceId: 'other', provider: 'openai', model: 'gpt-4o' });

		expect(first).toMatchObject({ title: null, createdAt: 1000, updatedAt: 1000, model: '' });
		expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
		expect(await store.listConversations('local')).toEqual([second, first]);
		expect(await store.getConversation(first.id)).toEqual(first);
		expect(await store.getConversation('missing')).toBeUndefined();
	});

	it('updates exactly the patched columns, and sends nothing for an empty patch', async () => {
		at(1000);
		const c = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		const sent = service.statements.length;
		await store.updateConversation(c.id, {});
		expect(service.statements.length).toBe(sent);

		await store.updateConversation(c.id, { title: 'Renamed' });
		expect(await store.getConversation(c.id)).toEqual({ ...c, title: 'Renamed' });
		await store.updateConversation(c.id, { updatedAt: 5000 });
		expect(await store.getConversation(c.id)).toEqual({ ...c, title: 'Renamed', updatedAt: 5000 });
	});

	it('lists messages oldest first and lets a given id and time win', async () => {
		const c = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		at(3000);
		const late = await store.addMessage({
			conversationId: c.id,
			role: 'assistant',
			content: '**b**'
		});
		const early = await store.addMessage({
			conversationId: c.id,
			role: 'user',
			content: 'a',
			id: 'm-1',
			createdAt: 10
		});
		expect(early).toEqual({
			id: 'm-1',
			conversationId: c.id,
			role: 'user',
			content: 'a',
			createdAt: 10
		});
		expect(late.createdAt).toBe(3000);
		expect(await store.listMessages(c.id)).toEqual([early, late]);
	});

	it('keeps one reference per note and kind with its first time', async () => {
		const c = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		at(100);
		await store.addRef(c.id, 'n1', 'context');
		at(200);
		await store.addRef(c.id, 'n1', 'context');
		await store.addRef(c.id, 'n1', 'output');
		expect(await store.listRefs('local')).toEqual([
			{ conversationId: c.id, noteId: 'n1', kind: 'context', createdAt: 100 },
			{ conversationId: c.id, noteId: 'n1', kind: 'output', createdAt: 200 }
		]);
	});

	it('lists references of the workspace only, and none without a second statement', async () => {
		const sent = service.statements.length;
		expect(await store.listRefs('local')).toEqual([]);
		expect(service.statements.length).toBe(sent + 1);

		const mine = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		const theirs = await store.createConversation({
			workspaceId: 'x',
			provider: 'openai',
			model: 'm'
		});
		await store.addRef(theirs.id, 'n1', 'origin');
		await store.addRef(mine.id, 'n2', 'origin');
		expect((await store.listRefs('local')).map((r) => r.noteId)).toEqual(['n2']);
	});

	it('removes a note’s references everywhere and leaves the conversations', async () => {
		const a = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		const b = await store.createConversation({
			workspaceId: 'other',
			provider: 'openai',
			model: 'm'
		});
		await store.addMessage({ conversationId: a.id, role: 'user', content: 'hi' });
		for (const c of [a, b]) await store.addRef(c.id, 'gone', 'context');
		await store.addRef(a.id, 'kept', 'output');

		await store.removeRefsForNote('gone');
		expect(rowsOf(db.file, 'SELECT note_id FROM assist_conversation_ref')).toEqual([
			{ note_id: 'kept' }
		]);
		expect(await store.listMessages(a.id)).toHaveLength(1);
		expect(await store.getConversation(b.id)).toEqual(b);
	});

	it('deletes a conversation with its messages and references, and an unknown id quietly', async () => {
		const a = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		const b = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		for (const c of [a, b]) {
			await store.addMessage({ conversationId: c.id, role: 'user', content: 'hi' });
			await store.addRef(c.id, 'n', 'origin');
		}
		await store.deleteConversation(a.id);
		await store.deleteConversation('missing');
		expect(await store.listConversations('local')).toEqual([b]);
		expect(rowsOf(db.file, 'SELECT conversation_id AS c FROM assist_message')).toEqual([
			{ c: b.id }
		]);
		expect(rowsOf(db.file, 'SELECT conversation_id AS c FROM assist_conversation_ref')).toEqual([
			{ c: b.id }
		]);
	});

	it('a row deleted directly takes its messages and references with it', async () => {
		const a = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm'
		});
		await store.addMessage({ conversationId: a.id, role: 'user', content: 'hi' });
		await store.addRef(a.id, 'n', 'origin');
		await service.execute('DELETE FROM assist_conversation WHERE id = ?', [a.id]);
		expect(rowsOf(db.file, 'SELECT count(*) AS n FROM assist_message')).toEqual([{ n: 0 }]);
		expect(rowsOf(db.file, 'SELECT count(*) AS n FROM assist_conversation_ref')).toEqual([
			{ n: 0 }
		]);
	});

	it.each([
		[
			'a message',
			(s: SqliteAssistStore) => s.addMessage({ conversationId: 'nope', role: 'user', content: 'x' })
		],
		['a reference', (s: SqliteAssistStore) => s.addRef('nope', 'n', 'context')]
	])('refuses %s for a conversation that does not exist with SQLite’s text', async (_what, add) => {
		await expect(add(store)).rejects.toBe('FOREIGN KEY constraint failed');
	});

	it('keeps a title with quotes and markup as it was written', async () => {
		const title = `Robert'); DROP TABLE assist_message;-- "<b>"`;
		const c = await store.createConversation({
			workspaceId: 'local',
			provider: 'openai',
			model: 'm',
			title
		});
		expect((await store.getConversation(c.id))?.title).toBe(title);
		expect(rowsOf(db.file, 'SELECT count(*) AS n FROM assist_message')).toEqual([{ n: 0 }]);
	});
});
