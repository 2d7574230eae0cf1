// The relay connection against a scripted relay on loopback: real sockets, with the relay's side
// written out by each test, so the rules a well-behaved relay never exercises are covered too.
import * as decoding from 'lib0/decoding';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyAwarenessUpdate, encodeAwarenessUpdate } from 'y-protocols/awareness';
import * as Y from 'yjs';

import { createPresence } from '$lib/presence';
import { RelayConnection, reconnectDelay, type RelayConnectionOptions } from '$lib/sync';
import {
	ScriptedRelay,
	nodeWebSocket,
	relayFrame,
	settle,
	until,
	type Received
} from './scripted-relay';

const NAME = 'note-1';
let relay: ScriptedRelay;
let connections: RelayConnection[] = [];

beforeEach(async () => {
	relay = await ScriptedRelay.start();
});

afterEach(async () => {
	for (const connection of connections) connection.destroy();
	connections = [];
	vi.useRealTimers();
	vi.restoreAllMocks();
	await relay.stop();
});

function connect(options: Partial<RelayConnectionOptions> = {}): RelayConnection {
	const connection = new RelayConnection({
		url: relay.url,
		name: NAME,
		doc: new Y.Doc(),
		token: 'token-1',
		webSocket: nodeWebSocket,
		...options
	});
	connections.push(connection);
	return connection;
}

const types = (frames: Received[]) =>
	frames.map((f) => (f.sub === undefined ? `${f.type}` : `${f.type}.${f.sub}`));
const rest = (frame: Received) => frame.raw.slice(frame.decoder.pos);
const ping = new Uint8Array([9]);

function useClock() {
	vi.useFakeTimers({
		toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date']
	});
}

describe('opening a socket', () => {
	it('sends Auth, step 1 and the own presence at once, byte for byte', async () => {
		const doc = new Y.Doc();
		doc.getText('content').insert(0, 'hi');
		const presence = createPresence(doc);
		presence.setLocalStateField('user', { name: 'Ada' });
		connect({ doc, presence });
		await until(() => relay.sockets[0]?.frames.length === 3, 'the opening frames');

		const [auth, step1, own] = relay.last().frames;
		expect(auth.raw).toEqual(relayFrame(NAME, 2, 0, 'token-1', '4.6.0'));
		expect(step1.raw).toEqual(relayFrame(NAME, 0, 0, Y.encodeStateVector(doc)));
		expect(own.raw).toEqual(relayFrame(NAME, 1, encodeAwarenessUpdate(presence, [doc.clientID])));
	});

	it('answers Ping with the single byte Pong, and a relay step 1 with what the relay lacks', async () => {
		const doc = new Y.Doc();
		doc.getText('content').insert(0, 'only here');
		connect({ doc });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const socket = relay.last();
		socket.send(ping);
		socket.send(relayFrame(NAME, 0, 0, Y.encodeStateVector(new Y.Doc())));
		await until(() => socket.frames.length === 5);

		expect(socket.frames[3].raw).toEqual(new Uint8Array([10]));
		const step2 = socket.frames[4];
		expect(types([step2])).toEqual(['0.1']);
		const copy = new Y.Doc();
		Y.applyUpdate(copy, decoding.readVarUint8Array(step2.decoder));
		expect(copy.getText('content').toString()).toBe('only here');
	});
});

describe('what the relay sends', () => {
	it('applies sync and updates, becomes synced once, and survives frames it cannot use', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const onSynced = vi.fn();
		const connection = connect({ onSynced });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const socket = relay.last();
		const theirs = new Y.Doc();
		theirs.getText('content').insert(0, 'from the relay');

		socket.send(relayFrame('other-note', 0, 1, Y.encodeStateAsUpdate(theirs))); // wrong name
		socket.send(relayFrame(NAME, 0, 2, new Uint8Array([1, 2, 3, 250]))); // not an update
		socket.send(relayFrame(NAME, 0, 9, new Uint8Array([0]))); // unknown sync step
		socket.send(relayFrame(NAME, 6)); // unknown type
		socket.send(new Uint8Array([0xff, 0xff, 0xff])); // not a frame at all
		socket.send(relayFrame(NAME, 0, 1, Y.encodeStateAsUpdate(theirs)));
		theirs.getText('content').insert(0, '» ');
		socket.send(relayFrame(NAME, 0, 2, Y.encodeStateAsUpdate(theirs)));
		socket.send(relayFrame(NAME, 8, 1)); // acknowledgement after synced: nothing more
		await until(() => connection.doc.getText('content').toString() === '» from the relay');

		expect(onSynced).toHaveBeenCalledTimes(1);
		expect(connection.synced).toBe(true);
		expect(errors.mock.calls.map((call) => String(call[0]))).toEqual(
			expect.arrayContaining(['Can’t apply message of unknown type: 6'])
		);
		// Nothing it was sent went back to the relay, and the socket is still the first one.
		expect(types(socket.frames)).toEqual(['2.0', '0.0', '1']);
		expect(relay.sockets).toHaveLength(1);
	});

	it('stays unsynced after a step 2 it cannot apply, until a good one arrives', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const onSynced = vi.fn();
		const connection = connect({ onSynced });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const theirs = new Y.Doc();
		theirs.getText('content').insert(0, 'from the relay');

		relay.last().send(relayFrame(NAME, 0, 1, new Uint8Array([1, 2, 3, 250])));
		await until(() => errors.mock.calls.length === 1, 'the failure on the console');
		await settle();
		expect(connection.synced).toBe(false);
		expect(onSynced).not.toHaveBeenCalled();

		relay.last().send(relayFrame(NAME, 0, 1, Y.encodeStateAsUpdate(theirs)));
		await until(() => onSynced.mock.calls.length === 1, 'the good step 2');
		expect(connection.synced).toBe(true);
		expect(connection.doc.getText('content').toString()).toBe('from the relay');
		expect(relay.sockets).toHaveLength(1);
	});

	it('becomes synced when every update sent has been acknowledged', async () => {
		const onSynced = vi.fn();
		const connection = connect({ onSynced });
		await until(() => relay.sockets[0]?.frames.length === 3);
		connection.doc.getText('content').insert(0, 'a');
		await until(() => relay.last().frames.length === 4);
		expect(connection.unacknowledged).toBe(2);
		relay.last().send(relayFrame(NAME, 8, 1));
		relay.last().send(relayFrame(NAME, 8, 0)); // not an acknowledgement
		await settle();
		await until(() => connection.unacknowledged === 1);
		expect(onSynced).not.toHaveBeenCalled();
		relay.last().send(relayFrame(NAME, 8, 1));
		await until(() => onSynced.mock.calls.length === 1);
	});

	it('on Auth Token sends Auth again; on PermissionDenied reports it and goes on sending', async () => {
		const onAuthenticationFailed = vi.fn();
		const connection = connect({ onAuthenticationFailed });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const socket = relay.last();
		socket.send(relayFrame(NAME, 2, 0));
		socket.send(relayFrame(NAME, 2, 1, 'permission-denied'));
		await until(() => onAuthenticationFailed.mock.calls.length === 1);
		connection.doc.getText('content').insert(0, 'still sent');
		await until(() => socket.frames.length === 5);

		expect(onAuthenticationFailed).toHaveBeenCalledWith('permission-denied');
		expect(types(socket.frames)).toEqual(['2.0', '0.0', '1', '2.0', '0.2']);
		socket.send(relayFrame(NAME, 2, 2, 'read-write'));
		await until(() => connection.authenticated);
	});

	it('answers QueryAwareness with every state it holds', async () => {
		const doc = new Y.Doc();
		const presence = createPresence(doc);
		presence.setLocalStateField('user', { name: 'Ada' });
		connect({ doc, presence });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const peer = createPresence(new Y.Doc());
		peer.setLocalStateField('user', { name: 'Bea' });
		relay.last().send(relayFrame(NAME, 1, encodeAwarenessUpdate(peer, [peer.clientID])));
		await until(() => presence.getStates().has(peer.clientID));
		relay.last().send(relayFrame(NAME, 3));
		await until(() => relay.last().frames.length === 4);

		const answer = relay.last().frames[3];
		const seen = createPresence(new Y.Doc());
		applyAwarenessUpdate(seen, decoding.readVarUint8Array(answer.decoder), 'test');
		expect(
			[...seen.getStates().keys()].filter((client) => client !== seen.clientID).sort()
		).toEqual([doc.clientID, peer.clientID].sort());
		peer.destroy();
		seen.destroy();
	});

	it('after the relay closes the document, keeps the socket and sends edits, but does not sync again', async () => {
		const onClose = vi.fn();
		const onSynced = vi.fn();
		const doc = new Y.Doc();
		const presence = createPresence(doc);
		const connection = connect({ doc, presence, onClose, onSynced });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const socket = relay.last();
		const peer = createPresence(new Y.Doc());
		peer.setLocalStateField('user', { name: 'Bea' });
		socket.send(relayFrame(NAME, 1, encodeAwarenessUpdate(peer, [peer.clientID])));
		await until(() => presence.getStates().has(peer.clientID));

		socket.send(relayFrame(NAME, 7, 'document deleted'));
		await until(() => onClose.mock.calls.length === 1);
		expect(onClose).toHaveBeenCalledWith(1000, 'document deleted');
		expect(presence.getStates().has(peer.clientID)).toBe(false);
		socket.send(relayFrame(NAME, 2, 0)); // asked to authenticate: not on this socket
		socket.send(relayFrame(NAME, 0, 1, Y.encodeStateAsUpdate(new Y.Doc())));
		doc.getText('content').insert(0, 'edit');
		await until(() => socket.frames.length === 4);
		await settle();

		expect(types(socket.frames)).toEqual(['2.0', '0.0', '1', '0.2']);
		expect(onSynced).not.toHaveBeenCalled();
		expect(connection.synced).toBe(false);
		expect(relay.sockets).toHaveLength(1);
		peer.destroy();
	});
});

describe('own changes', () => {
	it('go out after the task that made them, one frame each, in the order made', async () => {
		const doc = new Y.Doc();
		const presence = createPresence(doc);
		connect({ doc, presence });
		await until(() => relay.sockets[0]?.frames.length === 3);
		const socket = relay.last();
		const text = doc.getText('content');
		// As a keystroke does: the text, the cursor, and more text, all in one task.
		text.insert(0, 'a');
		presence.setLocalStateField('cursor', 1);
		text.insert(1, 'b');
		await until(() => socket.frames.length === 6);

		expect(types(socket.frames.slice(3))).toEqual(['0.2', '1', '0.2']);
		const received = new Y.Doc();
		Y.applyUpdate(received, decoding.readVarUint8Array(socket.frames[3].decoder));
		expect(received.getText('content').toString()).toBe('a');
		Y.applyUpdate(received, decoding.readVarUint8Array(socket.frames[5].decoder));
		expect(received.getText('content').toString()).toBe('ab');
	});
});

describe('the queue', () => {
	it('keeps what was sent while the socket was down, one presence frame, for the next socket', async () => {
		useClock();
		const doc = new Y.Doc();
		const presence = createPresence(doc);
		connect({ doc, presence });
		await until(() => relay.sockets[0]?.frames.length === 3);
		relay.last().send(ping);
		await until(() => relay.last().frames.length === 4); // the Pong: established
		relay.last().ws.close();
		await until(() => relay.open.length === 0);
		await settle();

		doc.getText('content').insert(0, 'offline 1');
		presence.setLocalStateField('cursor', 1);
		presence.setLocalStateField('cursor', 2);
		doc.getText('content').insert(0, 'offline 2 ');
		await vi.advanceTimersByTimeAsync(1_000);
		await until(() => relay.sockets.length === 2 && relay.last().frames.length === 3);
		const second = relay.last();
		await settle();
		// Nothing queued goes out before the socket has heard from the relay.
		expect(types(second.frames)).toEqual(['2.0', '0.0', '1']);
		second.send(ping);
		await until(() => second.frames.length === 7);

		expect(types(second.frames)).toEqual(['2.0', '0.0', '1', '0.2', '1', '0.2', '10']);
		const queuedPresence = createPresence(new Y.Doc());
		applyAwarenessUpdate(queuedPresence, decoding.readVarUint8Array(second.frames[4].decoder), 't');
		expect(queuedPresence.getStates().get(doc.clientID)).toEqual({ cursor: 2 });
		queuedPresence.destroy();
	});
});

describe('silence, closing and reconnecting', () => {
	it('keeps a socket that hears a Ping every 20 s, and replaces one silent for over 30 s', async () => {
		useClock();
		connect();
		await until(() => relay.sockets[0]?.frames.length === 3);
		for (let i = 0; i < 3; i++) {
			relay.last().send(ping);
			await until(() => relay.last().frames.length === 4 + i);
			await vi.advanceTimersByTimeAsync(20_000);
		}
		expect(relay.sockets).toHaveLength(1);
		expect(relay.last().closed).toBe(false);

		// Last frame 20 s ago: the check at 30 s and a bit closes it, and 1 s after the close a
		// new socket opens.
		await vi.advanceTimersByTimeAsync(12_999);
		await until(() => relay.sockets[0].closed, 'the silent socket to close');
		await settle();
		expect(relay.sockets).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(1_000);
		await until(() => relay.sockets.length === 2 && relay.last().frames.length === 3);
		expect(types(relay.last().frames)).toEqual(['2.0', '0.0', '1']);
	});

	it('gives up on a silent socket that never reports its close, at the third check', async () => {
		useClock();
		let created = 0;
		connect({
			webSocket: (url) => {
				created++;
				const socket = nodeWebSocket(url);
				socket.close = () => {}; // a socket stuck in closing
				return socket;
			}
		});
		await until(() => relay.sockets[0]?.frames.length === 3);
		relay.last().send(ping);
		await until(() => relay.last().frames.length === 4);
		// Checks every 3 s: the first after 30 s of silence asks for the close, the third drops
		// the socket, and a new one starts 1 s later.
		await vi.advanceTimersByTimeAsync(33_000 + 6_000);
		expect(created).toBe(1);
		await vi.advanceTimersByTimeAsync(999);
		expect(created).toBe(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(created).toBe(2);
		await until(() => relay.sockets.length === 2 && relay.last().frames.length === 3);
	});

	it('never times out a socket on which nothing has arrived', async () => {
		useClock();
		connect();
		await until(() => relay.sockets[0]?.frames.length === 3);
		await vi.advanceTimersByTimeAsync(120_000);
		expect(relay.sockets).toHaveLength(1);
		expect(relay.last().closed).toBe(false);
	});

	it('backs off after sockets that close before their first frame, with one loop only', async () => {
		useClock();
		relay.onConnection = (socket) => socket.ws.close();
		const onClose = vi.fn();
		let created = 0;
		connect({
			onClose,
			random: () => 0.999999, // the longest delay each time
			webSocket: (url) => {
				created++;
				return nodeWebSocket(url);
			}
		});
		const delays: number[] = [];
		await until(() => onClose.mock.calls.length === 1);
		for (let attempt = 2; attempt <= 8; attempt++) {
			let waited = 0;
			while (created < attempt && waited < 60_000) {
				await vi.advanceTimersByTimeAsync(100);
				waited += 100;
			}
			delays.push(waited);
			await until(() => onClose.mock.calls.length === attempt, `close ${attempt}`);
		}
		expect(delays).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
		expect(created).toBe(8);
	});

	it.each([
		[1, 1_000, 1_000],
		[2, 1_000, 2_000],
		[3, 1_000, 4_000],
		[6, 1_000, 30_000],
		[40, 1_000, 30_000]
	])('after %i failures the delay is between %i and %i ms', (failures, min, max) => {
		expect(reconnectDelay(failures, () => 0)).toBe(min);
		expect(reconnectDelay(failures, () => 0.9999999)).toBe(max);
	});

	it('on stop withdraws the presence, sends CLOSE, closes, and opens nothing after', async () => {
		useClock();
		const doc = new Y.Doc();
		const presence = createPresence(doc);
		presence.setLocalStateField('user', { name: 'Ada' });
		const connection = connect({ doc, presence });
		await until(() => relay.sockets[0]?.frames.length === 3);
		relay.last().send(ping);
		await until(() => relay.last().frames.length === 4);

		connection.destroy();
		await until(() => relay.last().closed);
		const frames = relay.last().frames;
		expect(types(frames)).toEqual(['2.0', '0.0', '1', '10', '1', '7']);
		const removal = createPresence(new Y.Doc());
		applyAwarenessUpdate(removal, decoding.readVarUint8Array(frames[2].decoder), 't');
		applyAwarenessUpdate(removal, decoding.readVarUint8Array(frames[4].decoder), 't');
		expect(removal.getStates().has(doc.clientID)).toBe(false);
		expect(rest(frames[5])).toHaveLength(0);
		expect(presence.getLocalState()).toBeNull();

		doc.getText('content').insert(0, 'after stop');
		await vi.advanceTimersByTimeAsync(60_000);
		await settle();
		expect(relay.sockets).toHaveLength(1);
		expect(frames).toHaveLength(6);
		removal.destroy();
	});
});
