// The client of the account server: a thin layer over fetch that sends exactly the requests the
// pages need and hands every answer back in one shape, so no page has to deal with HTTP.
import { DEFAULT_AUTH_URL, PUBLIC_AUTH_URL } from '$lib/config';
import { isDesktop } from '$lib/platform/platform';
import { deleteSetting, getSetting } from '$lib/settings';
import { createKeyringTokenStore, type TokenStore } from './desktop-token';

/** Where versions before the keyring kept the desktop token. */
export const LEGACY_TOKEN_SETTING = 'tavelo:desktop-session-token';

/** The signed-in user as the account server returns it; only the fields the client reads. */
export interface UserRecord {
	id: string;
	email: string;
	emailVerified: boolean;
	name: string;
	username?: string | null;
	displayUsername?: string | null;
	nickname?: string | null;
	image?: string | null;
	isAnonymous?: boolean | null;
	role?: string | null;
	[field: string]: unknown;
}

export interface SessionRecord {
	/** Bearer token for the relay's REST API and its connections. */
	token: string;
	[field: string]: unknown;
}

export interface SessionData {
	user: UserRecord;
	session: SessionRecord;
}

export interface AuthError {
	message?: string;
	status: number;
	statusText: string;
	[field: string]: unknown;
}

/** Every operation resolves to this; only a request that got no answer at all rejects. */
export type AuthResult<T> = { data: T; error: null } | { data: null; error: AuthError };

export interface SettingsAccess {
	getSetting<T>(key: string, fallback: T): Promise<T>;
	deleteSetting(key: string): Promise<void>;
}

export interface AuthClientOptions {
	/** The API base, as given by `authBaseUrl`; empty means there is no account server. */
	baseUrl: string;
	fetch: typeof fetch;
	/** Whether to keep a bearer token in the keyring (the desktop build, where cookies do not last). */
	desktop: boolean;
	tokenStore?: TokenStore;
	settings?: SettingsAccess;
	/** The clock of the back-off between attempts of `ensureSession`. */
	now?: () => number;
	/** Calls `callback` whenever the network comes back (the window's "online" event). */
	onOnline?: (callback: () => void) => void;
}

function windowOnline(callback: () => void): void {
	if (typeof window !== 'undefined' && typeof window.addEventListener === 'function')
		window.addEventListener('online', callback);
}

/** Wait after an `ensureSession` attempt that got no answer; doubled each time, up to the most. */
export const ENSURE_RETRY_FIRST_MS = 1_000;
export const ENSURE_RETRY_MOST_MS = 60_000;

export interface AuthClient {
	signIn: {
		email(body: { email: string; password: string }): Promise<AuthResult<unknown>>;
		anonymous(): Promise<AuthResult<unknown>>;
	};
	signUp: {
		email(body: {
			email: string;
			password: string;
			name: string;
			username?: string;
		}): Promise<AuthResult<unknown>>;
	};
	getSession(): Promise<AuthResult<SessionData | null>>;
	/**
	 * Whether a session check could find somebody signed in. The desktop build is signed in only
	 * through the token it keeps, so without one the answer is false at once, with no request;
	 * a browser may carry the account server's cookies, so it always has to ask.
	 */
	mayBeSignedIn(): Promise<boolean>;
	updateUser(body: { displayUsername: string; username?: string }): Promise<AuthResult<unknown>>;
	changeEmail(body: { newEmail: string }): Promise<AuthResult<unknown>>;
	sendVerificationEmail(body: { email: string }): Promise<AuthResult<unknown>>;
	changePassword(body: {
		currentPassword: string;
		newPassword: string;
	}): Promise<AuthResult<unknown>>;
	requestPasswordReset(body: { email: string; redirectTo: string }): Promise<AuthResult<unknown>>;
	resetPassword(body: { newPassword: string; token: string }): Promise<AuthResult<unknown>>;
	/** Signs out and forgets the desktop token once the server has answered. */
	signOut(): Promise<AuthResult<unknown>>;
	/**
	 * Makes sure somebody is signed in, with an anonymous account if need be. Callers need not
	 * wait for it; the promise never rejects.
	 */
	ensureSession(): Promise<void>;
}

/**
 * The API base for a configured account-server URL: a bare origin gets the server's usual
 * "/api/auth" mount, a URL with a path is taken as the mount itself. Anything but http(s) is
 * a build mistake and stops the client.
 */
export function authBaseUrl(configured: string): string {
	const text = configured || DEFAULT_AUTH_URL;
	let url: URL;
	try {
		url = new URL(text);
	} catch {
		throw new Error(`PUBLIC_AUTH_URL is not a URL: "${text}"`);
	}
	if (url.protocol !== 'http:' && url.protocol !== 'https:') {
		throw new Error(`PUBLIC_AUTH_URL must be an http or https URL, got "${text}"`);
	}
	const path = url.pathname.replace(/\/+$/, '');
	if (path !== '') return text;
	return text.replace(/\/+$/, '') + '/api/auth';
}

function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function parseJson(text: string): unknown {
	if (text === '') return null;
	try {
		return JSON.parse(text);
	} catch {
		return null;
	}
}

export function createAuthClient({
	baseUrl,
	fetch: send,
	desktop,
	tokenStore = createKeyringTokenStore(),
	settings = { getSetting, deleteSetting },
	now = Date.now,
	onOnline = windowOnline
}: AuthClientOptions): AuthClient {
	// A base given with a trailing "/" must not turn "/sign-in/email" into "//sign-in/email".
	const root = baseUrl.replace(/\/+$/, '');

	// Token changes run one after another, so dropping a dead token can never remove a newer
	// one that a sign-in stored while the session request was on its way.
	let tokenWork: Promise<unknown> = Promise.resolve();
	function changeToken<T>(change: () => Promise<T>): Promise<T> {
		const done = tokenWork.then(change, change);
		tokenWork = done.catch(() => {});
		return done;
	}

	async function currentToken(): Promise<string | null> {
		const token = await tokenStore.read();
		if (token) return token;
		const legacy = await settings.getSetting<unknown>(LEGACY_TOKEN_SETTING, null);
		if (typeof legacy !== 'string' || legacy === '') return null;
		// Left in the settings file until the keyring really holds it, so a machine without a
		// keyring does not lose the session at the next start.
		await changeToken(async () => {
			if (await tokenStore.store(legacy)) await settings.deleteSetting(LEGACY_TOKEN_SETTING);
		});
		return legacy;
	}

	async function forgetToken(): Promise<void> {
		await tokenStore.delete();
		await settings.deleteSetting(LEGACY_TOKEN_SETTING);
	}

	/** One request, with the token it carried and the body's text. */
	async function exchange<T>(method: string, path: string, body?: object) {
		const headers: Record<string, string> = {};
		if (body !== undefined) headers['content-type'] = 'application/json';
		const token = desktop ? await currentToken() : null;
		if (token) headers.authorization = `Bearer ${token}`;
		const response = await send(root + path, {
			method,
			headers,
			body: body === undefined ? undefined : JSON.stringify(body),
			credentials: 'include'
		});
		const text = await response.text();
		const parsed = parseJson(text);
		let result: AuthResult<T>;
		if (response.ok) {
			const next = response.headers.get('set-auth-token');
			if (desktop && next) await changeToken(() => tokenStore.store(next));
			result = { data: (parsed ?? null) as T, error: null };
		} else {
			result = {
				data: null,
				error: {
					...(isRecord(parsed) ? parsed : {}),
					status: response.status,
					statusText: response.statusText
				}
			};
		}
		return { result, token, text };
	}

	async function request<T>(method: string, path: string, body?: object): Promise<AuthResult<T>> {
		return (await exchange<T>(method, path, body)).result;
	}

	const post = <T = unknown>(path: string, body: object) => request<T>('POST', path, body);

	async function getSession(): Promise<AuthResult<SessionData | null>> {
		const { result, token, text } = await exchange<SessionData | null>('GET', '/get-session');
		// A bare JSON null is the server's answer for a session it does not know (ended, expired,
		// or issued by another server). Such a token must go: a sign-in that carries it gets a
		// success without a new token, and the user would stay signed out behind a sign-in that
		// seemed to work. Only that exact answer counts; an error or a stray page keeps the token.
		if (token && result.error === null && text.trim() === 'null') {
			// The answer stands even if the token cannot be removed now; the next check tries again.
			await changeToken(async () => {
				if ((await tokenStore.read()) === token) await forgetToken();
			}).catch(() => {});
		}
		return result;
	}

	const anonymous = () => post('/sign-in/anonymous', {});

	async function signOut(): Promise<AuthResult<unknown>> {
		// A rejection (no answer) leaves the token alone: the session may still be alive.
		const result = await post('/sign-out', {});
		if (desktop) await changeToken(forgetToken);
		return result;
	}

	// One attempt per run. A finished one stays remembered even after a sign-out, so signing
	// out does not immediately hand the user a fresh anonymous account; only an attempt that
	// never reached the server is forgotten and tried again: not before a wait that grows while
	// attempts keep failing (every keystroke asks, and each attempt reads the keyring and sends a
	// request), and at once when the network comes back.
	let attempt: Promise<void> | null = null;
	let retryAt = 0;
	let retryDelay = 0;
	onOnline(() => (retryAt = 0));

	function ensureSession(): Promise<void> {
		if (baseUrl === '') return Promise.resolve();
		if (!attempt && now() < retryAt) return Promise.resolve();
		attempt ??= (async () => {
			const { data, error } = await getSession();
			retryDelay = 0;
			if (error || data?.user?.id) return;
			await anonymous();
		})().catch(() => {
			attempt = null;
			retryDelay = retryDelay
				? Math.min(retryDelay * 2, ENSURE_RETRY_MOST_MS)
				: ENSURE_RETRY_FIRST_MS;
			retryAt = now() + retryDelay;
		});
		return attempt;
	}

	return {
		signIn: {
			email: ({ email, password }) => post('/sign-in/email', { email, password }),
			anonymous
		},
		signUp: {
			email: ({ email, password, name, username }) =>
				post(
					'/sign-up/email',
					username ? { email, password, name, username } : { email, password, name }
				)
		},
		getSession,
		mayBeSignedIn: async () => !desktop || (await currentToken().catch(() => 'unknown')) !== null,
		updateUser: ({ displayUsername, username }) =>
			post(
				'/update-user',
				username === undefined ? { displayUsername } : { displayUsername, username }
			),
		changeEmail: ({ newEmail }) => post('/change-email', { newEmail, callbackURL: '/settings' }),
		sendVerificationEmail: ({ email }) =>
			post('/send-verification-email', { email, callbackURL: '/settings' }),
		changePassword: ({ currentPassword, newPassword }) =>
			post('/change-password', { currentPassword, newPassword, revokeOtherSessions: false }),
		requestPasswordReset: ({ email, redirectTo }) =>
			post('/request-password-reset', { email, redirectTo }),
		resetPassword: ({ newPassword, token }) => post('/reset-password', { newPassword, token }),
		signOut,
		ensureSession
	};
}

/** The API base of this build's account server; a bad PUBLIC_AUTH_URL fails right here. */
export const AUTH_BASE_URL = authBaseUrl(PUBLIC_AUTH_URL);

export const authClient = createAuthClient({
	baseUrl: AUTH_BASE_URL,
	// Looked up at each call, so the page's fetch is used even if it is replaced after load.
	fetch: (input, init) => globalThis.fetch(input, init),
	desktop: isDesktop
});

export const { getSession, mayBeSignedIn, ensureSession, signOut } = authClient;
