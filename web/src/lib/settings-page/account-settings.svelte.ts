// The account part of the settings page: the signed-in user's profile, picture, e-mail,
// password and sign-out, each action with its own status line and busy flag.
import type { AuthClient, AuthResult } from '$lib/auth';
import {
	KNOWN_REAL_ACCOUNT,
	OFFLINE_TEXT,
	avatarLetter,
	cooldownSeconds,
	profileUpdate,
	verificationKey,
	type SavedProfile
} from './account-rules';
import {
	CHOOSER_FAILED,
	PICTURE_FAILED,
	pictureSource,
	type ProfilePictureApi
} from './profile-picture';

export type StatusKind = 'idle' | 'ok' | 'error';
export interface Status {
	kind: StatusKind;
	message: string;
}

const IDLE: Status = { kind: 'idle', message: '' };
const ok = (message: string): Status => ({ kind: 'ok', message });
const error = (message: string): Status => ({ kind: 'error', message });

export interface AccountSettingsDeps extends Pick<
	AuthClient,
	| 'getSession'
	| 'updateUser'
	| 'changeEmail'
	| 'sendVerificationEmail'
	| 'changePassword'
	| 'signOut'
> {
	getSetting<T>(key: string, fallback: T): Promise<T>;
	setSetting(key: string, value: unknown): Promise<void>;
	deleteSetting(key: string): Promise<void>;
	pictures: ProfilePictureApi;
	preparePicture(file: Blob): Promise<Blob>;
	/** The shell's file chooser (the desktop app); without it the page's own file input is used. */
	chooseFile?(): Promise<File | null>;
	navigate(path: '/sign-in'): Promise<void> | void;
	now(): number;
}

/**
 * The status line of one account-server request: the server's message of an error answer (else
 * the action's own text), the success text, or the offline text when no answer came.
 */
async function answerStatus(
	request: () => Promise<AuthResult<unknown>>,
	fallback: string,
	succeeded: () => Promise<string> | string
): Promise<Status> {
	try {
		const result = await request();
		if (result.error) return error(result.error.message || fallback);
		return ok(await succeeded());
	} catch {
		return error(OFFLINE_TEXT);
	}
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
		this.profileStatus = await answerStatus(
			() => this.deps.updateUser(update),
			'Could not update profile.',
			() => {
				this.saved = {
					username: (update.username ?? this.saved.username).toLowerCase(),
					displayName: update.displayUsername
				};
				return 'Profile updated.';
			}
		);
		this.savingProfile = false;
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

	/** Whether the picture is chosen through `pickPicture` rather than the page's file input. */
	get choosesThroughShell(): boolean {
		return this.deps.chooseFile !== undefined;
	}

	/** Opens the shell's chooser and takes the picture chosen there; a chooser that failed says so. */
	async pickPicture(): Promise<void> {
		const choose = this.deps.chooseFile;
		if (!choose || this.pictureBusy) return;
		let file: File | null;
		try {
			file = await choose();
		} catch (cause) {
			this.profileStatus = error(failureText(cause, CHOOSER_FAILED));
			return;
		}
		if (file) await this.choosePicture(file);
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
		this.verificationStatus = await answerStatus(
			() => this.deps.sendVerificationEmail({ email: this.email }),
			'Could not send verification email.',
			async () => {
				const now = this.deps.now();
				this.startCooldown(now);
				await this.deps.setSetting(this.verificationSetting, now).catch(() => {});
				return 'Verification email sent.';
			}
		);
		this.sendingVerification = false;
	}

	async changeEmail(): Promise<void> {
		this.changingEmail = true;
		this.emailStatus = IDLE;
		this.emailStatus = await answerStatus(
			() => this.deps.changeEmail({ newEmail: this.newEmail.trim() }),
			'Could not change email.',
			() => {
				this.newEmail = '';
				return 'Check your inbox to finish changing your email.';
			}
		);
		this.changingEmail = false;
	}

	async changePassword(): Promise<void> {
		this.passwordStatus = IDLE;
		if (this.newPassword !== this.confirmPassword) {
			this.passwordStatus = error('New passwords do not match.');
			return;
		}
		this.changingPassword = true;
		this.passwordStatus = await answerStatus(
			() =>
				this.deps.changePassword({
					currentPassword: this.currentPassword,
					newPassword: this.newPassword
				}),
			'Could not change password.',
			() => {
				this.currentPassword = this.newPassword = this.confirmPassword = '';
				return 'Password changed.';
			}
		);
		this.changingPassword = false;
	}

	async signOut(): Promise<void> {
		this.signOutStatus = IDLE;
		this.signingOut = true;
		const status = await answerStatus(
			() => this.deps.signOut(),
			'Could not sign out.',
			async () => {
				await this.deps.deleteSetting(KNOWN_REAL_ACCOUNT).catch(() => {});
				await this.deps.navigate('/sign-in');
				return '';
			}
		);
		// A successful sign-out has left the page; nothing to say.
		if (status.kind === 'error') this.signOutStatus = status;
		this.signingOut = false;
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
