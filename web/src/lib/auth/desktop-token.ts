// Where the desktop build keeps its account token between runs: the system keyring, reached
// through the shell. A browser build never gets here; it relies on the account server's cookies.
import { invoke } from '$lib/platform/bridge';

export interface TokenStore {
	/** The stored token, or null when there is none. */
	read(): Promise<string | null>;
	/** Whether the token reached the keyring (false: it is only held in memory for this run). */
	store(token: string): Promise<boolean>;
	delete(): Promise<void>;
}

export type ShellInvoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function errorText(failure: unknown): string {
	return failure instanceof Error ? failure.message : String(failure);
}

/**
 * A token store over the shell's keyring commands. Without a working keyring (no secret
 * service, locked, denied) the token is held in memory for the rest of the run: the user stays
 * signed in until the client quits, and the token is never written anywhere in plain text.
 */
export function createKeyringTokenStore(run: ShellInvoke = invoke): TokenStore {
	let unavailable = false;
	let memory: string | null = null;

	function giveUp(failure: unknown): void {
		if (unavailable) return;
		unavailable = true;
		console.warn(
			'[auth] keyring unavailable, keeping the session token in memory for this run: ' +
				errorText(failure)
		);
	}

	return {
		async read() {
			if (unavailable) return memory;
			try {
				const token = await run('auth_token_read');
				return typeof token === 'string' && token !== '' ? token : null;
			} catch (failure) {
				giveUp(failure);
				return memory;
			}
		},

		async store(token) {
			memory = token;
			if (unavailable) return false;
			try {
				await run('auth_token_store', { token });
				return true;
			} catch (failure) {
				giveUp(failure);
				return false;
			}
		},

		async delete() {
			memory = null;
			// Tried even after a failure: a token that did reach the keyring must not survive
			// the sign-out.
			try {
				await run('auth_token_delete');
			} catch (failure) {
				giveUp(failure);
			}
		}
	};
}
