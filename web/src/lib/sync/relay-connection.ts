// One document's connection to the relay: its own WebSocket, opened again and again until the
// connection is stopped. Nothing the relay sends may throw out of here or end the reconnecting:
// frames that cannot be read or applied are logged and dropped.
import * as decoding from 'lib0/decoding';
import {
	applyAwarenessUpdate,
	encodeAwarenessUpdate,
	removeAwarenessStates
} from 'y-protocols/awareness';
import * as Y from 'yjs';
import { afterNextPaint } from '$lib/notes';
import { createPresence, type Presence } from '$lib/presence';
import {
	AuthMessage,
	MessageType,
	PONG,
	SyncStep,
	authFrame,
	awarenessFrame,
	closeFrame,
	syncFrame
} from './protocol';

/** The relay must send something this often on a socket that has spoken before. */
export const SILENCE_LIMIT_MS = 30_000;
export const CHECK_INTERVAL_MS = 3_000;
export const RECONNECT_DELAY_MS = 1_000;
export const MAX_RECONNECT_DELAY_MS = 30_000;
/** Checks of a silent socket, the close of which we asked for, before we stop waiting for it. */
const CLOSE_TRIES = 3;

export interface WebSocketLike {
	binaryType: string;
	readonly readyState: number;
	onopen: ((event: unknown) => void) | null;
	onmessage: ((event: { data: unknown }) => void) | null;
	onclose: ((event: { code: number; reason: string }) => void) | null;
	onerror: ((event: unknown) => void) | null;
	send(data: Uint8Array): void;
	close(code?: number, reason?: string): void;
}
export type WebSocketFactory = (url: string) => WebSocketLike;

export interface RelayConnectionOptions {
	/** The relay address, used as it is. */
	url: string;
	/** "index:" + user id, or the bare note id. */
	name: string;
	doc: Y.Doc;
	/**
	 * The presence to send, which outlives the connection; without one the connection makes
	 * its own, whose state stays {}.
	 */
	presence?: Presence;
	token: string;
	onSynced?: () => void;
	onAuthenticationFailed?: (reason: string) => void;
	onClose?: (code: number, reason: string) => void;
	/** Defaults to the platform's WebSocket. */
	webSocket?: WebSocketFactory;
	/** For the back-off between failed attempts; returns [0, 1). */
	random?: () => number;
}

const platformWebSocket: WebSocketFactory = (url) => new WebSocket(url) as unknown as WebSocketLike;

/** Delay before the next attempt after `failures` failed attempts in a row. */
export function reconnectDelay(failures: number, random: () => number = Math.random): number {
	if (failures <= 1) return RECONNECT_DELAY_MS;
	const max = Math.min(RECONNECT_DELAY_MS * 2 ** (failures - 1), MAX_RECONNECT_DELAY_MS);
	return RECONNECT_DELAY_MS + Math.floor(random() * (max - RECONNECT_DELAY_MS + 1));
}

export class RelayConnection {
	readonly name: string;
	readonly doc: Y.Doc;
	readonly presence: Presence;
	synced = false;
	authenticated = false;
	unacknowledged = 0;

	private readonly options: RelayConnectionOptions;
	private readonly ownsPresence: boolean;
	private readonly webSocket: WebSocketFactory;
	private socket: WebSocketLike | null = null;
	/** The current socket is open (and not yet reported closed). */
	private open = false;
	/** A frame has arrived on the current socket. */
	private established = false;
	private lastFrameAt = 0;
	/** The relay closed the document on this socket; it is not synced again until a new one. */
	private closedByRelay = false;
	private queue: { bytes: Uint8Array; presence: boolean }[] = [];
	/** Own changes to send once the frame they were made in is drawn, in order, one frame each. */
	private outbox: { bytes: Uint8Array; presence: boolean }[] = [];
	private failures = 0;
	private closeTries = 0;
	private stopped = false;
	private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
	private readonly checkTimer: ReturnType<typeof setInterval>;

	constructor(options: RelayConnectionOptions) {
		this.options = options;
		this.name = options.name;
		this.doc = options.doc;
		this.ownsPresence = options.presence === undefined;
		this.presence = options.presence ?? createPresence(options.doc);
		this.webSocket = options.webSocket ?? platformWebSocket;
		this.doc.on('update', this.onDocumentUpdate);
		this.presence.on('update', this.onPresenceUpdate);
		if (typeof window !== 'undefined') window.addEventListener('pagehide', this.onPageHide);
		this.checkTimer = setInterval(this.checkSilence, CHECK_INTERVAL_MS);
		this.connect();
	}

	/** Ends the connection for good. */
	destroy(): void {
		if (this.stopped) return;
		this.stopped = true;
		// The own state is withdrawn, which goes out as a removal while the socket is open. A
		// presence the connection was given belongs to the note, which may be connected again
		// while something else still holds it: it stays alive, without the peers this socket
		// brought. A presence of its own ends with the connection.
		if (this.ownsPresence) this.presence.destroy();
		else {
			removeAwarenessStates(this.presence, [this.presence.clientID], 'stop');
			this.forgetPeers();
		}
		this.presence.off('update', this.onPresenceUpdate);
		this.doc.off('update', this.onDocumentUpdate);
		this.sendOutbox();
		if (typeof window !== 'undefined') window.removeEventListener('pagehide', this.onPageHide);
		if (this.open) this.sendNow(closeFrame(this.name));
		clearInterval(this.checkTimer);
		if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
		this.dropSocket();
		this.queue = [];
	}

	private connect(): void {
		this.reconnectTimer = null;
		if (this.stopped) return;
		if (this.socket) {
			this.dropSocket();
			this.queue = [];
		}
		let socket: WebSocketLike;
		try {
			socket = this.webSocket(this.options.url);
		} catch (error) {
			console.error('could not open a relay socket', error);
			this.safely(() => this.options.onClose?.(1006, ''));
			this.afterClose(false);
			return;
		}
		socket.binaryType = 'arraybuffer';
		this.socket = socket;
		this.open = false;
		this.established = false;
		this.lastFrameAt = 0;
		this.closedByRelay = false;
		socket.onopen = () => {
			if (socket === this.socket) this.onOpen();
		};
		socket.onmessage = (event) => {
			if (socket === this.socket) this.onMessage(event.data);
		};
		socket.onclose = (event) => {
			if (socket === this.socket) this.onSocketClose(event.code, event.reason);
		};
		// A failing socket also reports its close; that is where the attempt is counted.
		socket.onerror = () => {};
	}

	private onOpen(): void {
		this.open = true;
		this.authenticated = false;
		this.sendNow(authFrame(this.name, this.options.token));
		this.unacknowledged = 1;
		this.sendNow(syncFrame(this.name, SyncStep.One, Y.encodeStateVector(this.doc)));
		if (this.presence.getLocalState() !== null) {
			this.sendNow(awarenessFrame(this.name, this.ownPresence()));
		}
	}

	private onSocketClose(code: number, reason: string): void {
		const wasEstablished = this.established;
		this.detach(this.socket);
		this.socket = null;
		this.open = false;
		this.closeTries = 0;
		this.forgetPeers();
		this.authenticated = false;
		this.synced = false;
		this.safely(() => this.options.onClose?.(code, reason));
		this.afterClose(wasEstablished);
	}

	private afterClose(wasEstablished: boolean): void {
		if (this.stopped) return;
		this.failures = wasEstablished ? 0 : this.failures + 1;
		const delay = reconnectDelay(this.failures, this.options.random);
		this.reconnectTimer = setTimeout(() => this.connect(), delay);
	}

	private readonly checkSilence = (): void => {
		if (!this.open || this.lastFrameAt === 0) return;
		if (Date.now() - this.lastFrameAt <= SILENCE_LIMIT_MS) return;
		this.closeTries++;
		if (this.closeTries < CLOSE_TRIES) {
			this.queue = [];
			this.socket?.close();
			return;
		}
		// The socket never reported its close: give up on it and start over, code 4408 "forced".
		this.closeTries = 0;
		this.dropSocket();
		this.queue = [];
		if (this.reconnectTimer === null && !this.stopped) {
			this.reconnectTimer = setTimeout(() => this.connect(), RECONNECT_DELAY_MS);
		}
	};

	private onMessage(data: unknown): void {
		this.lastFrameAt = Date.now();
		if (!this.established) {
			this.established = true;
			this.failures = 0;
			const queued = this.queue;
			this.queue = [];
			for (const { bytes, presence } of queued) this.sendInOrder(bytes, presence);
		}
		const bytes = toBytes(data);
		if (!bytes) return;
		if (bytes.length === 1 && bytes[0] === MessageType.Ping) {
			this.sendNow(PONG);
			return;
		}
		if (bytes.length === 1 && bytes[0] === MessageType.Pong) return;
		try {
			this.handleFrame(decoding.createDecoder(bytes));
		} catch (error) {
			console.error(`could not handle a relay frame for ${this.name}`, error);
		}
	}

	private handleFrame(decoder: decoding.Decoder): void {
		if (decoding.readVarString(decoder) !== this.name) return;
		const type = decoding.readVarUint(decoder);
		switch (type) {
			case MessageType.Sync:
				return this.handleSync(decoder);
			case MessageType.Awareness:
				applyAwarenessUpdate(this.presence, decoding.readVarUint8Array(decoder), this);
				return;
			case MessageType.Auth:
				return this.handleAuth(decoder);
			case MessageType.QueryAwareness:
				this.sendPresence([...this.presence.getStates().keys()]);
				return;
			case MessageType.Stateless:
				return;
			case MessageType.Close:
				return this.handleRelayClose(decoding.readVarString(decoder));
			case MessageType.SyncStatus:
				if (decoding.readVarInt(decoder) === 1 && this.unacknowledged > 0) {
					this.unacknowledged--;
					if (this.unacknowledged === 0) this.markSynced();
				}
				return;
			default:
				console.error(`Can’t apply message of unknown type: ${type}`);
		}
	}

	private handleSync(decoder: decoding.Decoder): void {
		const step = decoding.readVarUint(decoder);
		switch (step) {
			case SyncStep.One: {
				const stateVector = decoding.readVarUint8Array(decoder);
				this.send(syncFrame(this.name, SyncStep.Two, Y.encodeStateAsUpdate(this.doc, stateVector)));
				return;
			}
			case SyncStep.Two:
				// A step 2 that could not be applied brought nothing from the relay: counting it
				// as the first sync would let the index look complete while it is still empty.
				if (this.apply(decoding.readVarUint8Array(decoder))) this.markSynced();
				return;
			case SyncStep.Update:
				this.apply(decoding.readVarUint8Array(decoder));
				return;
			default:
				throw new Error('Unknown message type');
		}
	}

	private handleAuth(decoder: decoding.Decoder): void {
		switch (decoding.readVarUint(decoder)) {
			case AuthMessage.Token:
				if (!this.closedByRelay) this.send(authFrame(this.name, this.options.token));
				return;
			case AuthMessage.PermissionDenied: {
				const reason = decoding.readVarString(decoder);
				this.authenticated = false;
				this.safely(() => this.options.onAuthenticationFailed?.(reason));
				return;
			}
			case AuthMessage.Authenticated:
				this.authenticated = true;
				return;
		}
	}

	private handleRelayClose(reason: string): void {
		this.closedByRelay = true;
		this.authenticated = false;
		this.synced = false;
		this.forgetPeers();
		this.safely(() => this.options.onClose?.(1000, reason));
	}

	/** Whether the update went into the document. */
	private apply(update: Uint8Array): boolean {
		try {
			Y.applyUpdate(this.doc, update, this);
			return true;
		} catch (error) {
			console.error(`could not apply an update from the relay to ${this.name}`, error);
			return false;
		}
	}

	private markSynced(): void {
		if (this.synced || this.closedByRelay) return;
		this.synced = true;
		this.safely(() => this.options.onSynced?.());
	}

	// A keystroke's own update and cursor go out right after its frame is drawn: on a long note
	// the socket's send is a good part of what a keystroke costs.
	private readonly onDocumentUpdate = (update: Uint8Array, origin: unknown): void => {
		if (origin === this) return;
		this.unacknowledged++;
		this.sendSoon(syncFrame(this.name, SyncStep.Update, update), false);
	};

	private readonly onPresenceUpdate = (
		change: { added: number[]; updated: number[]; removed: number[] },
		origin: unknown
	): void => {
		if (origin === this) return;
		const clients = [...change.added, ...change.updated, ...change.removed];
		this.sendSoon(this.presenceFrame(clients), true);
	};

	private readonly onPageHide = (): void => {
		removeAwarenessStates(this.presence, [this.presence.clientID], 'page hide');
		this.sendOutbox();
	};

	private sendSoon(bytes: Uint8Array, presence: boolean): void {
		this.outbox.push({ bytes, presence });
		if (this.outbox.length === 1) afterNextPaint(this.sendOutbox);
	}

	private readonly sendOutbox = (): void => {
		const frames = this.outbox;
		this.outbox = [];
		for (const { bytes, presence } of frames) this.sendInOrder(bytes, presence);
	};

	private ownPresence(): Uint8Array {
		return encodeAwarenessUpdate(this.presence, [this.presence.clientID]);
	}

	/** Other clients' presence came through this socket; without it, it means nothing. */
	private forgetPeers(): void {
		const others = [...this.presence.getStates().keys()].filter(
			(client) => client !== this.presence.clientID
		);
		if (others.length > 0) removeAwarenessStates(this.presence, others, this);
	}

	private sendPresence(clients: number[]): void {
		this.send(this.presenceFrame(clients), true);
	}

	private presenceFrame(clients: number[]): Uint8Array {
		return awarenessFrame(this.name, encodeAwarenessUpdate(this.presence, clients));
	}

	/** Sends after the own changes still waiting, which go first. */
	private send(bytes: Uint8Array, presence = false): void {
		this.sendOutbox();
		this.sendInOrder(bytes, presence);
	}

	/** Sends on the open socket, or queues; a queued presence frame replaces the one before. */
	private sendInOrder(bytes: Uint8Array, presence: boolean): void {
		if (this.open) {
			this.sendNow(bytes);
			return;
		}
		if (presence) this.queue = this.queue.filter((queued) => !queued.presence);
		this.queue.push({ bytes, presence });
	}

	private sendNow(bytes: Uint8Array): void {
		try {
			this.socket?.send(bytes);
		} catch (error) {
			console.error(`could not send to the relay for ${this.name}`, error);
		}
	}

	private dropSocket(): void {
		const socket = this.socket;
		this.socket = null;
		this.open = false;
		if (!socket) return;
		this.detach(socket);
		try {
			socket.close();
		} catch {
			// already closing
		}
	}

	private detach(socket: WebSocketLike | null): void {
		if (!socket) return;
		socket.onopen = socket.onmessage = socket.onclose = null;
		// Some socket implementations report an error for a close during the handshake, and treat
		// an error nobody listens to as fatal.
		socket.onerror = () => {};
	}

	private safely(callback: () => void): void {
		try {
			callback();
		} catch (error) {
			console.error('a relay connection callback failed', error);
		}
	}
}

function toBytes(data: unknown): Uint8Array | null {
	if (data instanceof ArrayBuffer) return new Uint8Array(data);
	if (ArrayBuffer.isView(data))
		return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
	return null;
}
