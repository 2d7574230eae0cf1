// Sync end to end against the development account server and relay, each its own process:
// what two devices see of each other's edits and presence, a push after sign-in, a refused
// token, and a relay that dies mid-edit.
import 'fake-indexeddb/auto';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import type { AuthResult, SessionData, UserRecord } from '$lib/auth';
import { closeNoteDocument, hasNoteDocument, openNoteDocument } from '$lib/notes/note-documents';
import { PresencePeers, createPresence, presenceUser } from '$lib/presence';
import { RelayConnection, createSyncClient, type RelayConnectionOptions } from '$lib/sync';
import {
	shareDocument,
	startAccountServer,
	startRelay,
	type Relay
} from '../../../dev/servers/harness.mjs';
import { nodeWebSocket, until } from './scripted-relay';

const ORIGIN = 'http://127.0.0.1:8790';
let accounts: { url: string; stop: () => Promise<void> };
let relay: Relay;
const connections: RelayConnection[] = [];

beforeAll(async () => {
	accounts = await startAccountServer();
	relay = await startRelay({ authUrl: accounts.url });
});

afterAll(async () => {
	for (const connection of connections) connection.destroy();
	await relay?.stop();
	await accounts?.stop();
});

interface Account {
	user: UserRecord;
	token: string;
}

let people = 0;
async function signUp(name: string): Promise<Account> {
	const email = `${name.toLowerCase()}-${++people}-${Date.now()}@example.invalid`;
	const response = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
		method: 'POST',
		headers: { origin: ORIGIN, 'content-type': 'application/json' },
		body: JSON.stringify({ email, password: 'correct horse 2', name })
	});
	expect(response.status).toBe(200);
	const body = (await response.json()) as { user: UserRecord };
	return { user: body.user, token: response.headers.get('set-auth-token')! };
}

function live(
	account: Account,
	name: string,
	doc = new Y.Doc(),
	extra: Partial<RelayConnectionOptions> = {}
) {
	const presence = createPresence(doc);
	presence.setLocalStateField('user', presenceUser(account.user));
	const connection = new RelayConnection({
		url: relay.url,
		name,
		doc,
		presence,
		token: account.token,
		webSocket: nodeWebSocket,
		...extra
	});
	connections.push(connection);
	return { doc, text: doc.getText('content'), presence, connection };
}

const textOf = (doc: Y.Doc) => doc.getText('content').toString();

describe('two devices on one note', () => {
	it('converge on concurrent edits and see each other present', async () => {
		const ada = await signUp('Ada');
		const bea = await signUp('Bea');
		const note = `shared-${Date.now()}`;
		const a = live(ada, note);
		await until(() => a.connection.synced, 'the owner to sync');
		await shareDocument(relay, note, bea.user.id, 'editor');
		const b = live(bea, note);
		await until(() => b.connection.synced, 'the editor to sync');

		// Typed at the same moment on both sides, before either has seen the other's edit.
		a.text.insert(0, 'Ada was here. ');
		b.text.insert(0, 'Bea too. ');
		await until(
			() => textOf(a.doc) === textOf(b.doc) && textOf(a.doc).length === 23,
			'convergence'
		);
		expect(textOf(a.doc)).toContain('Ada was here. ');
		expect(textOf(a.doc)).toContain('Bea too. ');

		const seenByAda = new PresencePeers(a.presence);
		await until(() => seenByAda.peers.length === 1, 'Bea to show up for Ada');
		expect(seenByAda.peers[0]).toMatchObject({ name: 'Bea', clientId: b.doc.clientID });
		b.connection.destroy();
		await until(() => seenByAda.peers.length === 0, 'Bea to leave');
		seenByAda.dispose();
	});

	it('a note held elsewhere, left and opened again, is present again for a collaborator', async () => {
		const ada = await signUp('Ada');
		const bea = await signUp('Bea');
		const id = `held-${Date.now()}`;
		const sync = createSyncClient({
			syncUrl: () => relay.url,
			getSession: async () => ({
				data: { user: ada.user, session: { token: ada.token } },
				error: null
			}),
			indexDocument: () => new Y.Doc(),
			indexReady: async () => {},
			markIndexSynced: () => {},
			listNoteIds: () => [],
			openNoteDocument,
			closeNoteDocument,
			hasNoteDocument,
			webSocket: nodeWebSocket
		});
		// Ada's other device made the note; Bea may edit it.
		const made = live(ada, id);
		await until(() => made.connection.synced, 'the note to be made');
		made.connection.destroy();
		await shareDocument(relay, id, bea.user.id, 'editor');
		// Something else (the assistant, the welcome note's seeding) holds the note throughout.
		const held = openNoteDocument(id);
		let visit = openNoteDocument(id);
		let stop = sync.connectNote(visit);
		const watcher = live(bea, id);
		const seenByBea = new PresencePeers(watcher.presence);
		for (let round = 0; round < 2; round++) {
			await until(
				() => seenByBea.peers.some((peer) => peer.name === 'Ada'),
				`Ada, visit ${round + 1}`
			);
			stop();
			closeNoteDocument(visit);
			await until(() => seenByBea.peers.length === 0, `Ada to leave, visit ${round + 1}`);
			expect(hasNoteDocument(id)).toBe(true);
			visit = openNoteDocument(id);
			expect(visit).toBe(held);
			stop = sync.connectNote(visit);
		}
		// Her caret too: the cursor field travels on the same live presence.
		await until(() => seenByBea.peers.some((peer) => peer.name === 'Ada'), 'Ada, visit 3');
		visit.awareness.setLocalStateField('cursor', { anchor: null, head: null });
		await until(
			() => [...watcher.presence.getStates().values()].some((state) => 'cursor' in state),
			'the caret'
		);
		stop();
		closeNoteDocument(visit);
		seenByBea.dispose();
	});

	it('a viewer and a refused token change nothing on the relay', async () => {
		const owner = await signUp('Cy');
		const viewer = await signUp('Dee');
		const note = `guarded-${Date.now()}`;
		const a = live(owner, note);
		a.text.insert(0, 'original');
		await until(() => a.connection.synced && a.connection.unacknowledged === 0);
		await shareDocument(relay, note, viewer.user.id, 'viewer');

		const refusals: string[] = [];
		const intruder = live({ user: viewer.user, token: 'not-a-token' }, note, new Y.Doc(), {
			onAuthenticationFailed: (reason) => refusals.push(reason)
		});
		await until(() => refusals.length === 1, 'the refusal');
		intruder.text.insert(0, 'forged ');
		const reader = live(viewer, note);
		await until(() => reader.connection.synced, 'the viewer to sync');
		expect(textOf(reader.doc)).toBe('original');
		reader.text.insert(0, 'viewer wrote ');
		await until(() => reader.connection.unacknowledged === 0, 'the viewer’s write to be answered');

		const check = live(owner, note);
		await until(() => check.connection.synced);
		expect(textOf(check.doc)).toBe('original');
		expect(textOf(a.doc)).toBe('original');
	});
});

describe('after sign-in', () => {
	it('pushes a note written offline, which another device then opens', async () => {
		const info = vi.spyOn(console, 'info').mockImplementation(() => {});
		const ada = await signUp('Eve');
		const id = `offline-${Date.now()}`;
		const offline = openNoteDocument(id);
		await offline.whenSynced;
		offline.text.insert(0, '# Written on the train');
		await offline.persistence.whenWritten();
		closeNoteDocument(offline);

		const session: AuthResult<SessionData | null> = {
			data: { user: ada.user, session: { token: ada.token } },
			error: null
		};
		const deviceA = createSyncClient({
			syncUrl: () => relay.url,
			getSession: async () => session,
			indexDocument: () => new Y.Doc(),
			indexReady: async () => {},
			markIndexSynced: () => {},
			listNoteIds: () => [id],
			openNoteDocument,
			closeNoteDocument,
			hasNoteDocument,
			webSocket: nodeWebSocket
		});
		await deviceA.pushLocalNotes();
		const finished = info.mock.calls.find(
			([tag]) => tag === '[sync-diagnostics] local note push finished'
		);
		expect(finished?.[1]).toEqual({ userId: ada.user.id, noteId: id, result: 'synced' });
		info.mockRestore();

		const deviceB = live(ada, id);
		await until(() => deviceB.connection.synced, 'device B to sync');
		expect(textOf(deviceB.doc)).toBe('# Written on the train');
	});
});

describe('a relay that dies', () => {
	it('loses no edit once it is back', async () => {
		const ada = await signUp('Fay');
		const note = `crash-${Date.now()}`;
		const a = live(ada, note);
		await until(() => a.connection.synced);
		a.text.insert(0, 'before. ');
		await until(() => a.connection.unacknowledged === 0, 'the first edit to be stored');

		await relay.kill();
		a.text.insert(a.text.length, 'while down. ');
		relay = await startRelay({ authUrl: accounts.url, port: relay.port, dataDir: relay.dataDir });
		a.text.insert(a.text.length, 'after.');
		await until(
			() => a.connection.synced && a.connection.unacknowledged === 0,
			'the reconnect',
			15_000
		);

		const b = live(ada, note);
		await until(() => b.connection.synced);
		expect(textOf(b.doc)).toBe('before. while down. after.');
	}, 20_000);
});
