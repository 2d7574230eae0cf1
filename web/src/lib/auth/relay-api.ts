// The one way the client calls the relay's REST API: authenticated with the account session's
// token, which is fetched fresh for every call so a sign-out or account switch takes effect at
// once.
import { apiOrigin, syncUrl } from '$lib/config/endpoints';
import { getSession, type AuthResult, type SessionData } from './auth-client';

/** What a calling API shows when the user is not signed in, and when there is no relay. */
export interface RelayApiTexts {
	noSession: string;
	offline: string;
}

export const ADMIN_API_TEXTS: RelayApiTexts = {
	noSession: 'Sign in to view admin.',
	offline: 'Admin is unavailable offline.'
};

export const PROFILE_PICTURE_API_TEXTS: RelayApiTexts = {
	noSession: 'Sign in to update your profile picture.',
	offline: 'Profile pictures are unavailable offline.'
};

export const SHARING_API_TEXTS: RelayApiTexts = {
	noSession: 'Sign in to manage sharing.',
	offline: 'Sharing is unavailable offline.'
};

export interface RelayApiOptions {
	getSession(): Promise<AuthResult<SessionData | null>>;
	/** The relay's WebSocket URL; empty when there is none. */
	syncUrl(): string;
	/** The REST origin for a relay URL. */
	apiOrigin(url: string): string;
	fetch: typeof fetch;
}

export type RelayApiRequest = <T = unknown>(
	path: string,
	init: RequestInit,
	texts: RelayApiTexts
) => Promise<T | undefined>;

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function createRelayApiRequest(options: RelayApiOptions): RelayApiRequest {
	return async function relayApiRequest<T>(
		path: string,
		init: RequestInit,
		texts: RelayApiTexts
	): Promise<T | undefined> {
		const { data } = await options.getSession();
		const token = data?.session?.token;
		// Checked before the relay URL: signing in is what the user can do something about.
		if (!token) throw new Error(texts.noSession);
		const relay = options.syncUrl();
		if (!relay) throw new Error(texts.offline);

		const headers = new Headers(init.headers);
		headers.set('Authorization', `Bearer ${token}`);
		const response = await options.fetch(options.apiOrigin(relay) + path, { ...init, headers });
		if (response.status === 204) return undefined;

		let body: unknown;
		try {
			body = await response.json();
		} catch {
			// Proxies in front of the relay answer failures with HTML pages.
			body = {};
		}
		if (!response.ok) {
			const message = isRecord(body) ? body.error : undefined;
			throw new Error(
				typeof message === 'string' && message !== '' ? message : `Failed (${response.status})`
			);
		}
		return body as T;
	};
}

export const relayApiRequest: RelayApiRequest = createRelayApiRequest({
	getSession,
	syncUrl,
	apiOrigin: (url) => apiOrigin(url),
	fetch: (input, init) => globalThis.fetch(input, init)
});
