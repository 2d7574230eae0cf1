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

	constructor(deps: SessionCheckDeps) {
		this.deps = deps;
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
			return;
		}
		if (this.disposed) return;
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
		this.stopIndex();
	}

	private stopIndex(): void {
		const running = this.indexUser;
		this.indexUser = null;
		running?.stop();
	}
}
