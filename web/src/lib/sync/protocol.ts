// The relay's frames. Every frame but Ping and Pong starts with the document's name and a
// message type; Ping and Pong are a single byte each.
import * as encoding from 'lib0/encoding';

export const MessageType = {
	Sync: 0,
	Awareness: 1,
	Auth: 2,
	QueryAwareness: 3,
	Stateless: 5,
	Close: 7,
	SyncStatus: 8,
	Ping: 9,
	Pong: 10
} as const;

export const SyncStep = { One: 0, Two: 1, Update: 2 } as const;
export const AuthMessage = { Token: 0, PermissionDenied: 1, Authenticated: 2 } as const;

/** Sent in every Auth frame; the relay checks it for compatibility. */
export const CLIENT_VERSION = '4.6.0';

export const PING = new Uint8Array([MessageType.Ping]);
export const PONG = new Uint8Array([MessageType.Pong]);

/** One named frame: the name, the type, then whatever `write` puts after them. */
export function frame(
	name: string,
	type: number,
	write: (encoder: encoding.Encoder) => void = () => {}
): Uint8Array {
	const encoder = encoding.createEncoder();
	encoding.writeVarString(encoder, name);
	encoding.writeVarUint(encoder, type);
	write(encoder);
	return encoding.toUint8Array(encoder);
}

export const authFrame = (name: string, token: string): Uint8Array =>
	frame(name, MessageType.Auth, (e) => {
		encoding.writeVarUint(e, AuthMessage.Token);
		encoding.writeVarString(e, token);
		encoding.writeVarString(e, CLIENT_VERSION);
	});

export const syncFrame = (name: string, step: number, bytes: Uint8Array): Uint8Array =>
	frame(name, MessageType.Sync, (e) => {
		encoding.writeVarUint(e, step);
		encoding.writeVarUint8Array(e, bytes);
	});

export const awarenessFrame = (name: string, update: Uint8Array): Uint8Array =>
	frame(name, MessageType.Awareness, (e) => encoding.writeVarUint8Array(e, update));

export const closeFrame = (name: string): Uint8Array => frame(name, MessageType.Close);
