// The assistant's side of the shell: its keys in the keyring, the provider's model list and the
// streamed chat, with a stop that ends as AssistCancelled.
import { Channel, invoke, isDesktop, isMobile } from '$lib/platform';
import type { AssistSettings, ProviderId } from './settings';

export interface ChatMessage {
	role: string;
	content: string;
}

export interface ChatUsage {
	input: number;
	output: number;
}

export interface ChatResponse {
	content: string;
	usage: ChatUsage | null;
	stopReason: string | null;
}

export interface ChatRequest {
	model: string;
	system: string;
	messages: ChatMessage[];
	maxTokens: number | null;
}

export interface AssistClient {
	id: ProviderId;
	listModels(): Promise<string[]>;
	chat(
		request: ChatRequest,
		onToken: ((text: string) => void) | undefined,
		signal: AbortSignal
	): Promise<ChatResponse>;
}

/** The part of the command bridge the assistant uses; the tests bring their own. */
export interface AssistBridge {
	invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
	channel(onMessage: (message: unknown) => void): unknown;
}

const shellBridge: AssistBridge = {
	invoke: (cmd, args) => invoke(cmd, args),
	channel: (onMessage) => new Channel(onMessage)
};

export const CANCELLED = 'cancelled';

/** A request the user stopped: never shown as a failure. */
export class AssistCancelled extends Error {
	constructor() {
		super(CANCELLED);
		this.name = 'AssistCancelled';
	}
}

export const isCancelled = (error: unknown): error is AssistCancelled =>
	error instanceof Error && error.name === 'AssistCancelled';

/** Whether the shell's assistant commands are here: the desktop build, not on a phone. */
export function assistAvailable(): boolean {
	return isDesktop && !isMobile;
}

/** The failure's text: the shell's own, an error's message, or the thing as text. */
export function failureText(failure: unknown): string {
	if (typeof failure === 'string') return failure;
	if (failure instanceof Error) return failure.message;
	return String(failure);
}

export function hasAssistKey(
	workspaceId: string,
	provider: string,
	bridge: AssistBridge = shellBridge
): Promise<boolean> {
	return bridge.invoke<boolean>('assist_has_key', { workspaceId, provider });
}

export async function setAssistKey(
	workspaceId: string,
	provider: string,
	key: string,
	bridge: AssistBridge = shellBridge
): Promise<void> {
	await bridge.invoke('assist_set_key', { workspaceId, provider, key });
}

export async function deleteAssistKey(
	workspaceId: string,
	provider: string,
	bridge: AssistBridge = shellBridge
): Promise<void> {
	await bridge.invoke('assist_delete_key', { workspaceId, provider });
}

export function createAssistClient(
	workspaceId: string,
	settings: Pick<AssistSettings, 'provider' | 'baseUrl'>,
	bridge: AssistBridge = shellBridge
): AssistClient {
	const provider = settings.provider;
	const trimmed = settings.baseUrl.trim();
	const baseUrl = provider === 'compatible' && trimmed !== '' ? trimmed : null;
	return {
		id: provider,
		listModels: () =>
			bridge.invoke<string[]>('assist_list_models', { workspaceId, provider, baseUrl }),
		async chat(request, onToken, signal) {
			if (signal.aborted) throw new AssistCancelled();
			const requestId = crypto.randomUUID();
			const onEvent = bridge.channel((message) => {
				const event = message as { type?: unknown; text?: unknown };
				if (event?.type === 'token' && !signal.aborted) onToken?.(String(event.text ?? ''));
			});
			// A stop ends the call at once; the shell's own "cancelled" comes later and is not waited for.
			let stopped = () => {};
			const stop = new Promise<never>((_, reject) => {
				stopped = () => reject(new AssistCancelled());
			});
			const onAbort = () => {
				bridge.invoke('assist_cancel', { requestId }).catch(() => {});
				stopped();
			};
			signal.addEventListener('abort', onAbort, { once: true });
			try {
				const answer = bridge.invoke<ChatResponse>('assist_chat', {
					request: { requestId, workspaceId, provider, baseUrl, ...request },
					onEvent
				});
				answer.catch(() => {});
				stop.catch(() => {});
				const response = await Promise.race([answer, stop]);
				// A stop that came after the shell had finished still stops: its answer is dropped.
				if (signal.aborted) throw new AssistCancelled();
				return response;
			} catch (failure) {
				if (isCancelled(failure) || signal.aborted || failureText(failure) === CANCELLED) {
					throw new AssistCancelled();
				}
				throw new Error(failureText(failure), { cause: failure });
			} finally {
				signal.removeEventListener('abort', onAbort);
			}
		}
	};
}
