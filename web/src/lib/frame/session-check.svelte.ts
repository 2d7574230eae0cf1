// The check the frame runs after every navigation: who is signed in, whether the Admin links
// show, and the user's index connection with the once-per-sign-in welcome migration and push.
import type { AuthResult, SessionData, UserRecord } from '$lib/auth';

export interface SessionCheckDeps {
	getSession(): Promise<AuthResult<SessionData | null>>;
	/** Starts the index connection of the signed-in user; returns its stop function. */
	connectIndex(): () => void;
	migrateWelcomeNote(userId: string, options: { anonymous: boolean }): Promise<void>;
	pushLocalNotes(): Promise<void>;
	isAdminUser(user: UserRecord | null | undefined): boolean;
	/** Calls `callback` whenever the network comes back; returns the function that stops that. */
	onOnline?(callback: () => void): () => void;
}

/** Wait before checking again after a check that got no answer; doubled each time, up to the most. */
export const RETRY_FIRST_MS = 2_000;
export const RETRY_MOST_MS = 60_000;

function listenOnline(callback: () => void): () => void {
	if (typeof window === 'undefined' || typeof window.addEventListener !== 'function')
		return () => {};
	window.addEventListener('online', callback);
	return () => window.removeEventListener('online', callback);
}

export class SessionCheck {
	/** Until the first check answers this stays true, so no "Sign in" link flashes up. */
	signedIn = $state(true);
	admin = $state(false);

	private readonly deps: SessionCheckDeps;
	private indexUser: { id: string; stop: () => void } | null = null;
	// The user the welcome migration and push last ran for: an anonymous account that signs in
	// to a real one is a new sign-in, with no signed-out check between the two.
	private migratedFor: string | null = null;
	private disposed = false;
	// A check that got no answer is run again by itself, when the network comes back and after
	// a wait that grows while it keeps failing: nothing else may run one while the user stays
	// on one page, and the index connection it stopped would not resume.
	private retryTimer: ReturnType<typeof setTimeout> | null = null;
	private retryDelay = 0;
	private readonly stopOnline: () => void;

	constructor(deps: SessionCheckDeps) {
		this.deps = deps;
		this.stopOnline = (deps.onOnline ?? listenOnline)(() => {
			if (this.retryTimer === null) return;
			this.cancelRetry();
			void this.run();
		});
	}

	/** Runs one check. Checks of quick successive navigations may settle in any order; each applies its own answer. */
	async run(): Promise<void> {
		let result: AuthResult<SessionData | null>;
		try {
			result = await this.deps.getSession();
		} catch {
			if (this.disposed) return;
			// Offline: keep what we knew of the sign-in, but nothing that needs the server.
			this.admin = false;
			this.stopIndex();
			this.retryLater();
			return;
		}
		if (this.disposed) return;
		this.cancelRetry();
		this.retryDelay = 0;
		const user = result.data?.user;
		this.signedIn = typeof user?.id === 'string' && user.id !== '';
		this.admin = this.deps.isAdminUser(user);
		if (!user || !this.signedIn) {
			this.migratedFor = null;
			this.admin = false;
			this.stopIndex();
			return;
		}
		if (this.indexUser?.id !== user.id) {
			this.stopIndex();
			this.indexUser = { id: user.id, stop: this.deps.connectIndex() };
		}
		if (this.migratedFor !== user.id) {
			this.migratedFor = user.id;
			const push = () => void this.deps.pushLocalNotes();
			this.deps
				.migrateWelcomeNote(user.id, { anonymous: user.isAnonymous === true })
				.then(push, push);
		}
	}

	dispose(): void {
		this.disposed = true;
		this.cancelRetry();
		this.stopOnline();
		this.stopIndex();
	}

	private retryLater(): void {
		this.cancelRetry();
		this.retryDelay = this.retryDelay
			? Math.min(this.retryDelay * 2, RETRY_MOST_MS)
			: RETRY_FIRST_MS;
		this.retryTimer = setTimeout(() => {
			this.retryTimer = null;
			void this.run();
		}, this.retryDelay);
	}

	private cancelRetry(): void {
		if (this.retryTimer !== null) clearTimeout(this.retryTimer);
		this.retryTimer = null;
	}

	private stopIndex(): void {
		const running = this.indexUser;
		this.indexUser = null;
		running?.stop();
	}
}
