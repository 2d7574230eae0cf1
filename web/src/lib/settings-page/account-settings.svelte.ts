// The account part of the settings page: the signed-in user's profile, picture, e-mail,
// password and sign-out, each action with its own status line and busy flag.
import type { AuthResult, SessionData } from '$lib/auth';
import {
	KNOWN_REAL_ACCOUNT,
	OFFLINE_TEXT,
	avatarLetter,
	cooldownSeconds,
	profileUpdate,
	verificationKey,
	type SavedProfile
} from './account-rules';
import { PICTURE_FAILED, pictureSource, type ProfilePictureApi } from './profile-picture';

export type StatusKind = 'idle' | 'ok' | 'error';
export interface Status {
	kind: StatusKind;
	message: string;
}

const IDLE: Status = { kind: 'idle', message: '' };
const ok = (message: string): Status => ({ kind: 'ok', message });
const error = (message: string): Status => ({ kind: 'error', message });

export interface AccountSettingsDeps {
	getSession(): Promise<AuthResult<SessionData | null>>;
	updateUser(body: { displayUsername: string; username?: string }): Promise<AuthResult<unknown>>;
	changeEmail(body: { newEmail: string }): Promise<AuthResult<unknown>>;
	sendVerificationEmail(body: { email: string }): Promise<AuthResult<unknown>>;
	changePassword(body: {
		currentPassword: string;
		newPassword: string;
	}): Promise<AuthResult<unknown>>;
	signOut(): Promise<AuthResult<unknown>>;
	getSetting<T>(key: string, fallback: T): Promise<T>;
	setSetting(key: string, value: unknown): Promise<void>;
	deleteSetting(key: string): Promise<void>;
	pictures: ProfilePictureApi;
	preparePicture(file: Blob): Promise<Blob>;
	navigate(path: '/sign-in'): Promise<void> | void;
	now(): number;
}

/** The server's message of an error answer, else the action's own text. */
function errorText(result: AuthResult<unknown>, fallback: string): string {
	return result.error?.message || fallback;
}

const failureText = (cause: unknown, fallback: string): string =>
	cause instanceof Error && cause.message ? cause.message : fallback;

export class AccountSettings {
	loading = $state(true);
	loadError = $state('');
	accountShown = $state(false);

	username = $state('');
	displayName = $state('');
	nickname = $state('');
	email = $state('');
	emailVerified = $state(false);
	picture = $state<string | null>(null);
	newEmail = $state('');
	currentPassword = $state('');
	newPassword = $state('');
	confirmPassword = $state('');

	profileStatus = $state<Status>(IDLE);
	verificationStatus = $state<Status>(IDLE);
	emailStatus = $state<Status>(IDLE);
	passwordStatus = $state<Status>(IDLE);
	signOutStatus = $state<Status>(IDLE);

	savingProfile = $state(false);
	pictureBusy = $state(false);
	changingEmail = $state(false);
	sendingVerification = $state(false);
	changingPassword = $state(false);
	signingOut = $state(false);

	cooldown = $state(0);

	readonly letter = $derived(avatarLetter(this.displayName, this.username, this.email));
	/** Shown under the display name until the user picks a name of their own. */
	readonly showNicknameHint = $derived(
		this.nickname !== '' && this.username.trim() === '' && this.displayName.trim() === ''
	);

	private saved: SavedProfile = { username: '', displayName: '' };
	private verificationSetting = '';
	private timer: ReturnType<typeof setTimeout> | undefined;
	private disposed = false;

	constructor(private readonly deps: AccountSettingsDeps) {}

	async load(): Promise<void> {
		const { deps } = this;
		try {
			const { data, error: failed } = await deps.getSession();
			const user = data?.user;
			if (failed || !user || user.isAnonymous === true) {
				this.accountShown = false;
				await deps.deleteSetting(KNOWN_REAL_ACCOUNT);
				return;
			}
			this.accountShown = true;
			await deps.setSetting(KNOWN_REAL_ACCOUNT, true);
			this.username = user.username ?? '';
			this.displayName = user.displayUsername ?? '';
			this.nickname = user.nickname ?? '';
			this.picture = pictureSource(user.image);
			this.email = user.email ?? '';
			this.emailVerified = user.emailVerified ?? false;
			this.saved = {
				username: this.username.trim().toLowerCase(),
				displayName: this.displayName.trim()
			};
			this.verificationSetting = verificationKey(user);
			if (!this.emailVerified) {
				this.startCooldown(await deps.getSetting<unknown>(this.verificationSetting, 0));
			}
		} catch {
			let known: unknown = false;
			try {
				known = await deps.getSetting<unknown>(KNOWN_REAL_ACCOUNT, false);
			} catch {
				// Nothing known either way: treat as never seen.
			}
			if (known === true) this.loadError = OFFLINE_TEXT;
			else this.accountShown = false;
		} finally {
			this.loading = false;
		}
	}

	async saveProfile(): Promise<void> {
		const update = profileUpdate(this.username, this.displayName, this.saved);
		if (!update) {
			this.profileStatus = ok('Profile already up to date.');
			return;
		}
		this.savingProfile = true;
		this.profileStatus = IDLE;
		try {
			const result = await this.deps.updateUser(update);
			if (result.error) {
				this.profileStatus = error(errorText(result, 'Could not update profile.'));
				return;
			}
			this.profileStatus = ok('Profile updated.');
			this.saved = {
				username: (update.username ?? this.saved.username).toLowerCase(),
				displayName: update.displayUsername
			};
		} catch {
			this.profileStatus = error(OFFLINE_TEXT);
		} finally {
			this.savingProfile = false;
		}
	}

	async choosePicture(file: File | undefined): Promise<void> {
		if (!file) return;
		if (!file.type.startsWith('image/')) {
			this.profileStatus = error('Choose an image file.');
			return;
		}
		this.pictureBusy = true;
		this.profileStatus = IDLE;
		try {
			const jpeg = await this.deps.preparePicture(file);
			this.picture = await this.deps.pictures.uploadProfilePicture(jpeg);
			this.profileStatus = ok('Profile picture updated.');
		} catch (cause) {
			this.profileStatus = error(failureText(cause, PICTURE_FAILED));
		} finally {
			this.pictureBusy = false;
		}
	}

	async removePicture(): Promise<void> {
		if (this.pictureBusy) return;
		this.pictureBusy = true;
		this.profileStatus = IDLE;
		try {
			await this.deps.pictures.removeProfilePicture();
			this.picture = null;
			this.profileStatus = ok('Profile picture removed.');
		} catch (cause) {
			this.profileStatus = error(failureText(cause, OFFLINE_TEXT));
		} finally {
			this.pictureBusy = false;
		}
	}

	async sendVerification(): Promise<void> {
		if (this.sendingVerification || this.cooldown > 0 || this.emailVerified) return;
		this.sendingVerification = true;
		this.verificationStatus = IDLE;
		try {
			const result = await this.deps.sendVerificationEmail({ email: this.email });
			if (result.error) {
				this.verificationStatus = error(errorText(result, 'Could not send verification email.'));
				return;
			}
			const now = this.deps.now();
			this.startCooldown(now);
			this.verificationStatus = ok('Verification email sent.');
			await this.deps.setSetting(this.verificationSetting, now).catch(() => {});
		} catch {
			this.verificationStatus = error(OFFLINE_TEXT);
		} finally {
			this.sendingVerification = false;
		}
	}

	async changeEmail(): Promise<void> {
		this.changingEmail = true;
		this.emailStatus = IDLE;
		try {
			const result = await this.deps.changeEmail({ newEmail: this.newEmail.trim() });
			if (result.error) {
				this.emailStatus = error(errorText(result, 'Could not change email.'));
				return;
			}
			this.emailStatus = ok('Check your inbox to finish changing your email.');
			this.newEmail = '';
		} catch {
			this.emailStatus = error(OFFLINE_TEXT);
		} finally {
			this.changingEmail = false;
		}
	}

	async changePassword(): Promise<void> {
		this.passwordStatus = IDLE;
		if (this.newPassword !== this.confirmPassword) {
			this.passwordStatus = error('New passwords do not match.');
			return;
		}
		this.changingPassword = true;
		try {
			const result = await this.deps.changePassword({
				currentPassword: this.currentPassword,
				newPassword: this.newPassword
			});
			if (result.error) {
				this.passwordStatus = error(errorText(result, 'Could not change password.'));
				return;
			}
			this.passwordStatus = ok('Password changed.');
			this.currentPassword = this.newPassword = this.confirmPassword = '';
		} catch {
			this.passwordStatus = error(OFFLINE_TEXT);
		} finally {
			this.changingPassword = false;
		}
	}

	async signOut(): Promise<void> {
		this.signOutStatus = IDLE;
		this.signingOut = true;
		try {
			const result = await this.deps.signOut();
			if (result.error) {
				this.signOutStatus = error(errorText(result, 'Could not sign out.'));
				return;
			}
			await this.deps.deleteSetting(KNOWN_REAL_ACCOUNT).catch(() => {});
			await this.deps.navigate('/sign-in');
		} catch {
			this.signOutStatus = error(OFFLINE_TEXT);
		} finally {
			this.signingOut = false;
		}
	}

	dispose(): void {
		this.disposed = true;
		clearTimeout(this.timer);
	}

	private startCooldown(sentAt: unknown): void {
		clearTimeout(this.timer);
		this.cooldown = cooldownSeconds(sentAt, this.deps.now());
		this.tick();
	}

	private tick(): void {
		if (this.disposed || this.cooldown <= 0) return;
		this.timer = setTimeout(() => {
			this.cooldown = Math.max(0, this.cooldown - 1);
			this.tick();
		}, 1000);
	}
}
