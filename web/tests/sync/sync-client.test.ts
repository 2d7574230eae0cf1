// The sync client's own rules (sessions, the index connection, one-shot results, the push and
// its diagnostics) against the scripted relay, with the real registry of open notes.
import 'fake-indexeddb/auto';
import * as decoding from 'lib0/decoding';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';

import type { AuthResult, SessionData } from '$lib/auth';
import {
	closeNoteDocument,
	hasNoteDocument,
	openNoteDocument,
	type NoteDocument
} from '$lib/notes/note-documents';
import { PUSH_CONCURRENCY, createSyncClient, type SyncClientDeps } from '$lib/sync';
import {
	ScriptedRelay,
	parse,
	nodeWebSocket,
	relayFrame,
	until,
	type ScriptedSocket
} from './scripted-relay';

let relay: ScriptedRelay;
let counter = 0;
const freshId = () => `sync-note-${++counter}`;

beforeEach(async () => {
	relay = await ScriptedRelay.start();
});
afterEach(async () => {
	vi.restoreAllMocks();
	await relay.stop();
});

const signedIn: AuthResult<SessionData | null> = {
	data: {
		user: { id: 'user-1', email: 'ada@example.org', emailVerified: false, name: 'Ada' },
		session: { token: 'token-1' }
	},
	error: null
};

function client(overrides: Partial<SyncClientDeps> = {}) {
	const index = new Y.Doc();
	const markIndexSynced = vi.fn();
	const deps: SyncClientDeps = {
		syncUrl: () => relay.url + '//',
		getSession: async () => signedIn,
		indexDocument: () => index,
		indexReady: async () => {},
		markIndexSynced,
		listNoteIds: () => [],
		openNoteDocument,
		closeNoteDocument,
		hasNoteDocument,
		webSocket: nodeWebSocket,
		...overrides
	};
	return { sync: createSyncClient(deps), markIndexSynced, index };
}

/** Bytes that no document can take as an update. */
const BROKEN_UPDATE = new Uint8Array([1, 2, 3, 250]);

/** A relay that does what a good one does for a one-shot: own step 1, then step 2. */
function answerSync(socket: ScriptedSocket, name: string) {
	socket.send(relayFrame(name, 2, 2, 'read-write'));
	socket.send(relayFrame(name, 0, 0, Y.encodeStateVector(new Y.Doc())));
	socket.send(relayFrame(name, 0, 1, Y.encodeStateAsUpdate(new Y.Doc())));
}

function consoleLines() {
	const info = vi.spyOn(console, 'info').mockImplementation(() => {});
	return () => info.mock.calls.filter(([tag]) => String(tag).startsWith('[sync-diagnostics]'));
}

describe('sessions and credentials', () => {
	it.each([
		['no relay address', { syncUrl: () => '' }, null],
		['no session', { getSession: async () => ({ data: null, error: null }) }, null],
		[
			'a session without token',
			{
				getSession: async () => ({ ...signedIn, data: { ...signedIn.data!, session: {} as never } })
			},
			null
		],
		['a failed request', { getSession: () => Promise.reject(new Error('offline')) }, null]
	] as [string, Partial<SyncClientDeps>, null][])('%s gives no credentials', async (_, deps) => {
		expect(await client(deps).sync.getRelayCredentials()).toBeNull();
	});

	it('gives the relay address without trailing slashes, the user and the token', async () => {
		const credentials = await client().sync.getRelayCredentials();
		expect(credentials).toEqual({ url: relay.url, user: signedIn.data!.user, token: 'token-1' });
	});
});

describe('the index connection', () => {
	it('without relay or session counts the index as synced and opens nothing', async () => {
		const a = client({ syncUrl: () => '' });
		a.sync.connectIndex();
		expect(a.markIndexSynced).toHaveBeenCalledTimes(1);
		const b = client({ getSession: async () => ({ data: null, error: null }) });
		b.sync.connectIndex();
		await until(() => b.markIndexSynced.mock.calls.length === 1);
		expect(relay.sockets).toHaveLength(0);
	});

	it('opens one "index:" connection, synced on the first step 2 or on a refusal', async () => {
		const { sync, markIndexSynced } = client();
		const stop = sync.connectIndex();
		await until(() => relay.sockets[0]?.frames.length === 3);
		expect(relay.last().frames[0].name).toBe('index:user-1');
		relay.last().send(relayFrame('index:user-1', 2, 1, 'no'));
		await until(() => markIndexSynced.mock.calls.length === 1, 'refusal');
		sync.connectIndex()(); // a call while the connection exists gets a stop that does nothing
		relay.last().send(relayFrame('index:user-1', 0, 1, Y.encodeStateAsUpdate(new Y.Doc())));
		await until(() => markIndexSynced.mock.calls.length === 2, 'step 2');
		expect(relay.sockets).toHaveLength(1);
		stop();
		await until(() => relay.last().closed);
	});

	it('is not synced by a step 2 it cannot apply, only by what follows', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const { sync, markIndexSynced } = client();
		const stop = sync.connectIndex();
		await until(() => relay.sockets[0]?.frames.length === 3);
		relay.last().send(relayFrame('index:user-1', 0, 1, BROKEN_UPDATE));
		await until(() => errors.mock.calls.length === 1, 'the failure on the console');
		expect(markIndexSynced).not.toHaveBeenCalled();
		relay.last().send(relayFrame('index:user-1', 8, 1)); // the step 1 acknowledged
		await until(() => markIndexSynced.mock.calls.length === 1, 'the acknowledgement');
		stop();
	});
});

describe('syncOnce', () => {
	const cases: [string, string, (socket: ScriptedSocket) => void][] = [
		['a relay that syncs', 'synced', (socket) => answerSync(socket, socket.frames[0].name!)],
		[
			'a refused token',
			'authentication-failed',
			(socket) => socket.send(relayFrame(socket.frames[0].name!, 2, 1, 'no'))
		],
		['a closed socket', 'closed', (socket) => socket.ws.close()],
		['a silent relay', 'timeout', () => {}],
		[
			'a step 2 that cannot be applied',
			'timeout',
			(socket) => socket.send(relayFrame(socket.frames[0].name!, 0, 1, BROKEN_UPDATE))
		]
	];
	it.each(cases)('with %s ends "%s"', async (_, expected, script) => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		relay.onFrame = (socket) => {
			if (socket.frames.length === 3) script(socket);
		};
		const { sync } = client();
		const note = openNoteDocument(freshId());
		const credentials = (await sync.getRelayCredentials())!;
		expect(await sync.syncOnce(note, credentials, 300)).toBe(expected);
		await until(() => relay.open.length === 0, 'the one-shot socket to close');
		closeNoteDocument(note);
	});

	it('uploads what only this device has before it ends at the step 2', async () => {
		let uploaded: Uint8Array | null = null;
		relay.onFrame = (socket, frame) => {
			if (socket.frames.length === 3) answerSync(socket, frame.name!);
			if (frame.type === 0 && frame.sub === 1) uploaded = frame.raw;
		};
		const { sync } = client();
		const note = openNoteDocument(freshId());
		await note.whenSynced;
		note.text.insert(0, 'typed offline');
		expect(await sync.syncOnce(note, (await sync.getRelayCredentials())!)).toBe('synced');
		await until(() => uploaded !== null, 'the step 2 of the client');
		const copy = new Y.Doc();
		Y.applyUpdate(copy, decoding.readVarUint8Array(parse(uploaded!).decoder));
		expect(copy.getText('content').toString()).toBe('typed offline');
		closeNoteDocument(note);
	});
});

describe('pushLocalNotes', () => {
	it('is one push for calls made while it runs, and logs each note', async () => {
		const lines = consoleLines();
		relay.onFrame = (socket, frame) => {
			if (socket.frames.length === 3) answerSync(socket, frame.name!);
		};
		const ids = [freshId(), freshId(), freshId()];
		const open = openNoteDocument(ids[0]); // open in the note page meanwhile
		const { sync } = client({ listNoteIds: () => ids, pushConcurrency: 2 });

		const first = sync.pushLocalNotes();
		expect(sync.pushLocalNotes()).toBe(first);
		await first;

		expect(relay.sockets).toHaveLength(3);
		expect(lines().map(([tag]) => tag)).toEqual([
			'[sync-diagnostics] local note push started',
			...ids.map(() => '[sync-diagnostics] local note push finished'),
			'[sync-diagnostics] local note push completed'
		]);
		expect(lines()[0][1]).toEqual({ userId: 'user-1', localNoteCount: 3, syncUrl: relay.url });
		expect(
			lines()
				.slice(1, 4)
				.map(([, data]) => data.result)
		).toEqual(['synced', 'synced', 'synced']);
		// The open note stays open and is marked for reopening; the others are closed again.
		const again = openNoteDocument(ids[0]);
		expect(again).toBe(open);
		closeNoteDocument(again);
		expect(hasNoteDocument(ids[1]) || hasNoteDocument(ids[2])).toBe(false);
		expect([...get(sync.staleSyncNotes)]).toEqual([ids[0]]);

		// Connecting that note takes it off the list.
		const stop = sync.connectNote(open);
		await until(() => get(sync.staleSyncNotes).size === 0);
		expect(open.awareness.getLocalState()?.user).toEqual({
			name: 'Ada',
			color: expect.any(String),
			image: null
		});
		stop();
		closeNoteDocument(open);
		expect(hasNoteDocument(ids[0])).toBe(false);
		const second = sync.pushLocalNotes();
		expect(second).not.toBe(first);
		await second;
	});

	it('keeps at most PUSH_CONCURRENCY connections open, and still syncs every note', async () => {
		const lines = consoleLines();
		// Sockets the client has made and not yet closed.
		let live = 0;
		let most = 0;
		const webSocket = (url: string) => {
			const socket = nodeWebSocket(url);
			const close = socket.close.bind(socket);
			most = Math.max(most, ++live);
			socket.close = () => {
				live--;
				close();
			};
			return socket;
		};
		// The first note is answered only once another one's sync is under way beside it: pushed
		// one at a time, it would wait out its time limit.
		let held: (() => void) | null = null;
		let released = false;
		relay.onFrame = (socket, frame) => {
			if (socket.frames.length !== 3) return;
			const answer = () => answerSync(socket, frame.name!);
			if (!released && held === null) {
				held = answer;
				return;
			}
			released = true;
			held?.();
			held = null;
			answer();
		};
		const ids = Array.from({ length: 4 * PUSH_CONCURRENCY }, freshId);
		await client({ listNoteIds: () => ids, webSocket }).sync.pushLocalNotes();

		expect(most).toBeLessThanOrEqual(PUSH_CONCURRENCY);
		expect(most).toBeGreaterThan(1);
		const results = lines()
			.filter(([tag]) => tag === '[sync-diagnostics] local note push finished')
			.map(([, data]) => data.result);
		expect(results).toEqual(ids.map(() => 'synced'));
	});

	it('with no notes logs "started" with a count of 0 and nothing after', async () => {
		const lines = consoleLines();
		await client().sync.pushLocalNotes();
		expect(lines()).toEqual([
			[
				'[sync-diagnostics] local note push started',
				{ userId: 'user-1', localNoteCount: 0, syncUrl: relay.url }
			]
		]);
	});

	it.each([
		['missing-sync-url', { syncUrl: () => '' }],
		['missing-session', { getSession: async () => ({ data: null, error: null }) }]
	] as [string, Partial<SyncClientDeps>][])('is skipped with "%s"', async (reason, deps) => {
		const lines = consoleLines();
		await client(deps).sync.pushLocalNotes();
		expect(lines()).toEqual([['[sync-diagnostics] local note push skipped', { reason }]]);
	});
});

describe('connectNote', () => {
	it('syncs once the stored text is in, so the load itself is not sent', async () => {
		const id = freshId();
		const stored = openNoteDocument(id);
		await stored.whenSynced;
		stored.text.insert(0, 'written on this device');
		await stored.persistence.whenWritten();
		closeNoteDocument(stored);

		const note = openNoteDocument(id);
		const stop = client().sync.connectNote(note);
		await until(() => relay.sockets[0]?.frames.length === 3, 'auth, step 1 and presence');
		expect(note.text.toString()).toBe('written on this device');
		const [step1] = relay.last().frames.filter((frame) => frame.type === 0);
		expect(step1.sub).toBe(0);
		expect(decoding.readVarUint8Array(step1.decoder)).toEqual(Y.encodeStateVector(note.doc));
		// What the relay lacks goes in the answer to its step 1, not as an update.
		relay.last().send(relayFrame(id, 0, 0, Y.encodeStateVector(new Y.Doc())));
		await until(() => relay.last().frames.length === 4, 'the step 2');
		expect(relay.last().frames[3].sub).toBe(1);
		stop();
		closeNoteDocument(note);
	});

	it('opens nothing when stopped before the session lookup ends', async () => {
		let answer!: (value: AuthResult<SessionData | null>) => void;
		const { sync } = client({ getSession: () => new Promise((resolve) => (answer = resolve)) });
		const note: NoteDocument = openNoteDocument(freshId());
		const stop = sync.connectNote(note);
		stop();
		answer(signedIn);
		await new Promise((resolve) => setTimeout(resolve, 50));
		expect(relay.sockets).toHaveLength(0);
		closeNoteDocument(note);
	});
});

describe('notes the relay refuses', () => {
	/** A relay that refuses the notes in `refused` and syncs every other. */
	function answerOrRefuse(refused: Set<string>) {
		relay.onFrame = (socket, frame) => {
			if (frame.type !== 2 || frame.sub !== 0) return;
			const name = frame.name!;
			if (refused.has(name)) socket.send(relayFrame(name, 2, 1, 'not yours'));
			else answerSync(socket, name);
		};
	}

	it('are not synced after a push or a live connection, until the relay takes them', async () => {
		vi.spyOn(console, 'info').mockImplementation(() => {});
		const refused = new Set<string>();
		const [mine, theirs] = [freshId(), freshId()];
		refused.add(theirs);
		answerOrRefuse(refused);
		const { sync } = client({ listNoteIds: () => [mine, theirs] });
		await sync.pushLocalNotes();
		expect([...get(sync.unsyncedNotes)]).toEqual([theirs]);

		// A live connection of the note page (another page, whose client knows nothing yet).
		const page = client().sync;
		const note = openNoteDocument(theirs);
		let stop = page.connectNote(note);
		await until(() => get(page.unsyncedNotes).has(theirs), 'the refusal to show');
		stop();
		refused.delete(theirs);
		stop = page.connectNote(note);
		await until(() => get(page.unsyncedNotes).size === 0, 'the relay to take it');
		stop();
		closeNoteDocument(note);
	});
});
