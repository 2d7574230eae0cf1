// What the home page decides on each visit: send a returning user on to their notes or the
// activity page, open the welcome note on a first run, or show a visitor without an account the
// welcome note again or the welcome text as a landing page.
import type { AuthResult, SessionData, UserRecord } from '$lib/auth';

export const SEEDED_SETTING = 'tavelo:seeded';
/** How long the page waits for the account server before it treats the user as unknown. */
export const USER_WAIT_MS = 2_000;
export const NARROW_QUERY = '(max-width: 60rem)';

export type HomeTarget = '/notes' | '/activity';

export interface HomePageDeps {
	isDesktop: boolean;
	isMobile: boolean;
	/** Whether the window matches `NARROW_QUERY` now. */
	isNarrow(): boolean;
	getSetting<T>(key: string, fallback: T): Promise<T>;
	getSession(): Promise<AuthResult<SessionData | null>>;
	/** False when nobody can be signed in (see `AuthClient.mayBeSignedIn`): nothing to ask then. */
	mayBeSignedIn?(): Promise<boolean>;
	seedWelcomeNote(
		userId: string | null,
		options: { reopenExisting: boolean; anonymous: boolean }
	): Promise<string | null>;
	/** Goes to the target in place of the home page's history entry. */
	navigate(target: HomeTarget): void;
	/**
	 * Starts fetching what showing the welcome note needs, once a first run is likely to show it,
	 * so that the fetch runs while the note is seeded instead of after.
	 */
	prepareWelcome?(): void;
	userWaitMs?: number;
}

/** Nobody (null), somebody, or unknown: the account server failed or took too long. */
type SignedInUser = UserRecord | null | 'unknown';

export function homeTarget(
	isDesktop: boolean,
	isMobile: boolean,
	isNarrow: () => boolean
): HomeTarget {
	if (isMobile) return '/notes';
	if (!isDesktop && isNarrow()) return '/notes';
	return '/activity';
}

export class HomePageState {
	/** The welcome note to show in the note page, once there is one. */
	welcomeId = $state<string | null>(null);
	/** Whether the welcome text shows as a read-only landing page. */
	landing = $state(false);

	private readonly deps: HomePageDeps;
	private left = false;

	constructor(deps: HomePageDeps) {
		this.deps = deps;
	}

	/** Runs the decision once; every step after a wait stops if the page was left meanwhile. */
	async start(): Promise<void> {
		const { deps } = this;
		const target = homeTarget(deps.isDesktop, deps.isMobile, deps.isNarrow);
		try {
			const seeded = (await deps.getSetting<unknown>(SEEDED_SETTING, false)) === true;
			if (this.left) return;
			if (seeded && deps.isDesktop) return deps.navigate(target);
			if (!seeded) deps.prepareWelcome?.();

			const user = await this.signedInUser();
			if (this.left) return;
			const landing =
				!deps.isDesktop && (user === null || (user !== 'unknown' && user.isAnonymous === true));
			if (seeded && !landing) return deps.navigate(target);

			this.landing = landing;
			const known = user && user !== 'unknown' ? user : null;
			const id = await deps.seedWelcomeNote(known?.id ?? null, {
				reopenExisting: landing,
				anonymous: known?.isAnonymous === true
			});
			if (this.left) return;
			if (id) this.welcomeId = id;
			else if (!landing) deps.navigate(target);
		} catch (error) {
			if (this.left) return;
			console.error('the home page could not decide what to show', error);
			this.landing = true;
		}
	}

	private async signedInUser(): Promise<SignedInUser> {
		// On a first start of the desktop app nobody is signed in yet: the welcome note needs no
		// answer from the account server, which may be slow or out of reach.
		if (this.deps.mayBeSignedIn && !(await this.deps.mayBeSignedIn().catch(() => true)))
			return null;
		return new Promise((resolve) => {
			const timer = setTimeout(() => resolve('unknown'), this.deps.userWaitMs ?? USER_WAIT_MS);
			const settle = (user: SignedInUser) => {
				clearTimeout(timer);
				resolve(user);
			};
			this.deps.getSession().then(
				({ data, error }) => settle(error ? 'unknown' : data?.user?.id ? data.user : null),
				() => settle('unknown')
			);
		});
	}

	dispose(): void {
		this.left = true;
	}
}
