// The settings page's small rules: the verification wait, the avatar letter and what a profile
// save sends.

export const OFFLINE_TEXT = 'You’re offline, account settings need a connection';
export const KNOWN_REAL_ACCOUNT = 'tavelo:known-real-account';
export const VERIFICATION_COOLDOWN_MS = 60_000;

export const verificationKey = (user: { id?: string; email?: string }): string =>
	`tavelo:email-verification-sent-at:${user.id || user.email || ''}`;

/**
 * Whole seconds until another verification e-mail may go out. A stored time from the future or
 * one that is not a number must not lock the button for longer than one wait.
 */
export function cooldownSeconds(sentAt: unknown, now: number): number {
	if (typeof sentAt !== 'number' || !Number.isFinite(sentAt)) return 0;
	const left = Math.ceil((sentAt + VERIFICATION_COOLDOWN_MS - now) / 1000);
	return Math.min(VERIFICATION_COOLDOWN_MS / 1000, Math.max(0, left));
}

/** The letter shown without a picture: from the display name, else the username, else the e-mail. */
export function avatarLetter(displayName: string, username: string, email: string): string {
	const source = [displayName, username, email].find((field) => field !== '') ?? '';
	return source.trim().charAt(0).toUpperCase() || '?';
}

export interface SavedProfile {
	/** Trimmed and lower-cased, as the account server compares usernames. */
	username: string;
	/** Trimmed. */
	displayName: string;
}

export interface ProfileUpdate {
	displayUsername: string;
	username?: string;
}

/** What a save sends, or null when nothing changed. The username keeps the case it was typed in. */
export function profileUpdate(
	usernameField: string,
	displayField: string,
	saved: SavedProfile
): ProfileUpdate | null {
	const username = usernameField.trim();
	const displayUsername = displayField.trim() || username;
	const usernameChanged = username.toLowerCase() !== saved.username;
	if (!usernameChanged && displayUsername === saved.displayName) return null;
	return usernameChanged ? { displayUsername, username } : { displayUsername };
}
