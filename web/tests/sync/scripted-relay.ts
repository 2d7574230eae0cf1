// A relay of our own making on loopback for the connection's tests: it records every frame it
// gets and sends exactly what a test tells it to, including what a well-behaved relay never
// would.
import * as decoding from 'lib0/decoding';
import * as encoding from 'lib0/encoding';
import { WebSocket, WebSocketServer } from 'ws';
import type { WebSocketFactory, WebSocketLike } from '$lib/sync';

export interface Received {
	raw: Uint8Array;
	/** Absent for Ping and Pong. */
	name?: string;
	type: number;
	/** The sub-type of Sync and Auth frames. */
	sub?: number;
	decoder: decoding.Decoder;
}

export interface ScriptedSocket {
	ws: WebSocket;
	frames: Received[];
	closed: boolean;
	send(bytes: Uint8Array): void;
}

export function parse(raw: Uint8Array): Received {
	if (raw.length === 1) return { raw, type: raw[0], decoder: decoding.createDecoder(raw) };
	const decoder = decoding.createDecoder(raw);
	const name = decoding.readVarString(decoder);
	const type = decoding.readVarUint(decoder);
	const sub = type === 0 || type === 2 ? decoding.readVarUint(decoder) : undefined;
	return { raw, name, type, sub, decoder };
}

/** A named frame from the relay. */
export function relayFrame(name: string, ...parts: (number | string | Uint8Array)[]): Uint8Array {
	const encoder = encoding.createEncoder();
	encoding.writeVarString(encoder, name);
	for (const part of parts) {
		if (typeof part === 'number') encoding.writeVarUint(encoder, part);
		else if (typeof part === 'string') encoding.writeVarString(encoder, part);
		else encoding.writeVarUint8Array(encoder, part);
	}
	return encoding.toUint8Array(encoder);
}

export class ScriptedRelay {
	readonly sockets: ScriptedSocket[] = [];
	private readonly server: WebSocketServer;
	url = '';
	/** Called for every new socket, before any of its frames. */
	onConnection: (socket: ScriptedSocket) => void = () => {};
	/** Called for every frame received. */
	onFrame: (socket: ScriptedSocket, frame: Received) => void = () => {};

	private constructor(server: WebSocketServer) {
		this.server = server;
		server.on('connection', (ws) => {
			const socket: ScriptedSocket = {
				ws,
				frames: [],
				closed: false,
				send: (bytes) => ws.send(bytes)
			};
			this.sockets.push(socket);
			ws.on('close', () => (socket.closed = true));
			ws.on('message', (data: Buffer) => {
				const frame = parse(new Uint8Array(data));
				socket.frames.push(frame);
				this.onFrame(socket, frame);
			});
			this.onConnection(socket);
		});
	}

	static start(): Promise<ScriptedRelay> {
		return new Promise((resolve) => {
			const server = new WebSocketServer({ host: '127.0.0.1', port: 0 }, () => {
				const relay = new ScriptedRelay(server);
				const address = server.address();
				if (typeof address === 'object' && address)
					relay.url = `ws://127.0.0.1:${address.port}/sync`;
				resolve(relay);
			});
		});
	}

	get open(): ScriptedSocket[] {
		return this.sockets.filter((socket) => !socket.closed);
	}

	last(): ScriptedSocket {
		const socket = this.sockets.at(-1);
		if (!socket) throw new Error('no socket yet');
		return socket;
	}

	stop(): Promise<void> {
		for (const socket of this.sockets) socket.ws.terminate();
		return new Promise((resolve) => this.server.close(() => resolve()));
	}
}

export const nodeWebSocket: WebSocketFactory = (url) =>
	new WebSocket(url) as unknown as WebSocketLike;

/**
 * Waits, in real time, for something the network does. Fake timers leave setImmediate and
 * performance alone, so this works under them too.
 */
export async function until(
	condition: () => boolean,
	what = 'condition',
	limitMs = 4_000
): Promise<void> {
	const start = performance.now();
	while (!condition()) {
		if (performance.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
		await new Promise((resolve) => setImmediate(resolve));
	}
}

/** Lets pending socket events through without moving the fake clock. */
export async function settle(rounds = 20): Promise<void> {
	for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}
