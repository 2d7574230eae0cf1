// The page's end of the link to the desktop shell. Requests go out through WebKit's script
// message handler, which answers each one with a promise; everything the shell starts itself
// (channel messages, events) comes back through window.__TAVELO__.receive, a burst of them
// at a time.

/** What the page posts to the shell for one command. */
export type ShellRequest =
	{ cmd: string; args: Record<string, unknown> } | { cmd: string; bytes: string };

/** The script message handler the shell registers under the name "tavelo". */
export interface ShellHandler {
	/** Takes the request as its JSON text (see `invoke`). */
	postMessage(request: string): Promise<unknown>;
}

/** One event as the shell delivers it to a listener. */
export interface EventDelivery<T> {
	event: string;
	id: number;
	payload: T;
}

export type Unlisten = () => Promise<void>;

export interface TaveloBridge {
	receive: typeof receive;
	invoke: typeof invoke;
	listen: typeof listen;
	Channel: typeof Channel;
}

declare global {
	interface Window {
		webkit?: { messageHandlers?: { tavelo?: ShellHandler } };
		__TAVELO__?: TaveloBridge;
	}
}

export const SHELL_UNAVAILABLE = 'The desktop shell is not available';

type Callback = (message: Record<string, unknown>) => void;

const callbacks = new Map<number, Callback>();

function register(callback: Callback): number {
	// Random rather than counted, so a message meant for a page that has since been reloaded
	// cannot reach a new callback that happens to have the same number.
	let id: number;
	do id = crypto.getRandomValues(new Uint32Array(1))[0];
	while (callbacks.has(id));
	callbacks.set(id, callback);
	return id;
}

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function deliver(message: unknown): void {
	if (!isRecord(message)) return;
	const id =
		message.kind === 'channel' ? message.id : message.kind === 'event' ? message.handler : null;
	if (typeof id === 'number') callbacks.get(id)?.(message);
}

/**
 * Entry point for everything the shell sends on its own initiative: one message, or a batch of
 * them handed on in sending order.
 */
function receive(messages: unknown): void {
	if (!Array.isArray(messages)) return deliver(messages);
	let failure: { error: unknown } | undefined;
	for (const message of messages) {
		// A handler that throws must not cost the messages after it their delivery; its error
		// still comes out, once the whole batch is handed on.
		try {
			deliver(message);
		} catch (error) {
			failure ??= { error };
		}
	}
	if (failure) throw failure.error;
}

/**
 * A stream of messages from the shell to the page for one command (chat tokens, scan progress).
 * The shell numbers its messages; they are handed on strictly in that order. A frame carries
 * one message (`message`), a run of them at consecutive indices from its own (`messages`, as
 * the shell sends a burst), or the end mark (`end`).
 */
export class Channel<T = unknown> {
	readonly id: number;
	onmessage: (message: T) => void;
	/** Called once, when the end mark takes effect and the channel stops listening. */
	onclose?: () => void;
	#next = 0;
	#held = new Map<number, T>();
	#end: number | null = null;
	#failure: { error: unknown } | undefined;

	constructor(onmessage: (message: T) => void = () => {}) {
		this.onmessage = onmessage;
		this.id = register((message) => this.#arrive(message));
	}

	#arrive(frame: Record<string, unknown>): void {
		const index = frame.index;
		if (frame.kind !== 'channel' || typeof index !== 'number' || !Number.isInteger(index)) return;
		if (frame.end === true) {
			if (index >= this.#next && (this.#end === null || index < this.#end)) this.#end = index;
		} else if (Array.isArray(frame.messages)) {
			const messages = frame.messages as T[];
			for (let k = 0; k < messages.length; k++) this.#place(index + k, messages[k]);
		} else {
			this.#place(index, frame.message as T);
		}
		while (this.#held.has(this.#next)) {
			const next = this.#held.get(this.#next) as T;
			this.#held.delete(this.#next);
			this.#handOn(next);
		}
		if (this.#end !== null && this.#next >= this.#end) {
			callbacks.delete(this.id);
			this.onclose?.();
		}
		// A handler that throws must not cost the messages after it their delivery; its error
		// still comes out, once the frame is handed on.
		const failure = this.#failure;
		this.#failure = undefined;
		if (failure) throw failure.error;
	}

	#place(index: number, message: T): void {
		if (index < this.#next || (this.#end !== null && index >= this.#end)) return;
		// The usual case, the next message with nothing held, skips the map.
		if (index === this.#next && this.#held.size === 0) this.#handOn(message);
		else this.#held.set(index, message);
	}

	#handOn(message: T): void {
		this.#next += 1;
		try {
			this.onmessage(message);
		} catch (error) {
			this.#failure ??= { error };
		}
	}

	/** How the shell finds the channel inside a command's arguments. */
	toJSON(): string {
		return `__CHANNEL__:${this.id}`;
	}
}

function toBase64(data: Uint8Array | ArrayBuffer): string {
	const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
	let binary = '';
	// In slices, because spreading a large array into one call overflows the stack.
	for (let i = 0; i < bytes.length; i += 0x8000) {
		binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	}
	return btoa(binary);
}

/**
 * Runs a shell command. Rejects with the shell's error text as a plain string, ready to show.
 * Never retries: a command may have had its effect before failing.
 */
export async function invoke<T>(
	cmd: string,
	args: Record<string, unknown> | Uint8Array | ArrayBuffer = {}
): Promise<T> {
	const shell = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tavelo;
	if (!shell) throw SHELL_UNAVAILABLE;
	const request: ShellRequest =
		args instanceof Uint8Array || args instanceof ArrayBuffer
			? { cmd, bytes: toBase64(args) }
			: { cmd, args };
	try {
		// Posted as JSON text: WebKit clones an object posted, item by item, at many times the
		// cost. Answers come as JSON text too, so objects keep their keys in the shell's order.
		return JSON.parse((await shell.postMessage(JSON.stringify(request))) as string) as T;
	} catch (failure) {
		throw failure instanceof Error ? failure.message : failure;
	}
}

/** Subscribes to a shell event; the returned function ends the subscription. */
export async function listen<T>(
	event: string,
	handler: (delivery: EventDelivery<T>) => void
): Promise<Unlisten> {
	const callback = register((message) => {
		if (message.kind !== 'event' || typeof message.id !== 'number') return;
		handler({ event: String(message.event), id: message.id, payload: message.payload as T });
	});
	let eventId: number;
	try {
		eventId = await invoke<number>('plugin:event|listen', {
			event,
			target: { kind: 'Any' },
			handler: callback
		});
	} catch (failure) {
		callbacks.delete(callback);
		throw failure;
	}
	return async () => {
		// Dropped first, so nothing more is delivered even if the shell never answers.
		callbacks.delete(callback);
		await invoke('plugin:event|unlisten', { event, eventId });
	};
}

if (typeof window !== 'undefined') {
	window.__TAVELO__ = { receive, invoke, listen, Channel };
}
