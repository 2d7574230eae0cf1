// The account part of the settings page over a scripted account server and settings store:
// what loading shows, the verification wait across a reload, and what each action reports.
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { AuthResult, SessionData, UserRecord } from '$lib/auth';
import { AccountSettings, type AccountSettingsDeps } from '$lib/settings-page';
import { createShellPictureChooser } from '$lib/settings-page/profile-picture';

const T0 = 1_800_000_000_000;
const OFFLINE = 'You’re offline, account settings need a connection';
const fine = <T>(data: T): AuthResult<T> => ({ data, error: null });
const refused = (message?: string): AuthResult<never> => ({
	data: null,
	error: { status: 400, statusText: 'Bad Request', ...(message ? { message } : {}) }
});
const unreachable = () => Promise.reject(new TypeError('Failed to fetch'));

function user(fields: Partial<UserRecord> = {}): UserRecord {
	return { id: 'u1', email: 'ada@example.test', emailVerified: false, name: 'Ada', ...fields };
}

function setup(
	session: () => Promise<AuthResult<SessionData | null>>,
	overrides: Partial<AccountSettingsDeps> = {}
) {
	const settings = new Map<string, unknown>();
	const calls: string[] = [];
	const record =
		(name: string) =>
		async (body?: unknown): Promise<AuthResult<unknown>> => {
			calls.push(`${name} ${JSON.stringify(body ?? null)}`);
			return fine({});
		};
	const deps: AccountSettingsDeps = {
		getSession: session,
		updateUser: record('updateUser'),
		changeEmail: record('changeEmail'),
		sendVerificationEmail: record('sendVerificationEmail'),
		changePassword: record('changePassword'),
		signOut: record('signOut'),
		getSetting: async <T>(key: string, fallback: T) =>
			(settings.has(key) ? settings.get(key) : fallback) as T,
		setSetting: async (key, value) => void settings.set(key, value),
		deleteSetting: async (key) => void settings.delete(key),
		pictures: {
			uploadProfilePicture: async () => 'http://relay/p.jpg',
			removeProfilePicture: async () => {}
		},
		preparePicture: async (file) => file,
		navigate: (path) => void calls.push(`navigate ${path}`),
		now: () => Date.now(),
		...overrides
	};
	return { deps, settings, calls, account: new AccountSettings(deps) };
}

const as = (u: UserRecord) => async () => fine({ user: u, session: { token: 't' } });

afterEach(() => vi.useRealTimers());

describe('loading the account', () => {
	it.each([
		['an anonymous user', as(user({ isAnonymous: true }))],
		['nobody', async () => fine(null)],
		['an error answer', async () => refused('boom')]
	])('shows the signed-out line for %s and forgets the real account', async (_, session) => {
		const { account, settings } = setup(session);
		settings.set('tavelo:known-real-account', true);
		await account.load();
		expect([account.loading, account.accountShown, account.loadError]).toEqual([false, false, '']);
		expect(settings.has('tavelo:known-real-account')).toBe(false);
	});

	it('fills the cards from a real user and remembers the account', async () => {
		const { account, settings } = setup(
			as(user({ username: 'ada_l', displayUsername: 'Ada', image: 'javascript:alert(1)' }))
		);
		await account.load();
		expect(account.accountShown).toBe(true);
		expect([account.username, account.displayName, account.picture]).toEqual([
			'ada_l',
			'Ada',
			null
		]);
		expect(settings.get('tavelo:known-real-account')).toBe(true);
	});

	it.each([
		[true, OFFLINE, false],
		[false, '', false]
	])('offline with a real account seen before (%s)', async (known, text, shown) => {
		const { account, settings } = setup(unreachable);
		if (known) settings.set('tavelo:known-real-account', true);
		await account.load();
		expect([account.loadError, account.accountShown, account.loading]).toEqual([
			text,
			shown,
			false
		]);
	});
});

describe('the verification wait', () => {
	it('survives a reload 20 s after sending and ends 60 s after it', async () => {
		vi.useFakeTimers({ now: T0 });
		const first = setup(as(user()));
		await first.account.load();
		await first.account.sendVerification();
		expect(first.calls).toEqual(['sendVerificationEmail {"email":"ada@example.test"}']);
		expect(first.account.cooldown).toBe(60);
		expect(first.settings.get('tavelo:email-verification-sent-at:u1')).toBe(T0);
		await first.account.sendVerification(); // refused while the wait runs
		expect(first.calls).toHaveLength(1);
		first.account.dispose();

		vi.setSystemTime(T0 + 20_000);
		const again = setup(as(user()));
		again.settings.set('tavelo:email-verification-sent-at:u1', T0);
		await again.account.load();
		expect(again.account.cooldown).toBe(40);
		await vi.advanceTimersByTimeAsync(39_000);
		expect(again.account.cooldown).toBe(1);
		await vi.advanceTimersByTimeAsync(1_000);
		expect(again.account.cooldown).toBe(0);
		await again.account.sendVerification();
		expect(again.calls).toHaveLength(1);
	});

	it('waits at most one minute for a stored time far ahead', async () => {
		vi.useFakeTimers({ now: T0 });
		const { account, settings } = setup(as(user()));
		settings.set('tavelo:email-verification-sent-at:u1', T0 + 10 * 365 * 86_400_000);
		await account.load();
		expect(account.cooldown).toBe(60);
		await vi.advanceTimersByTimeAsync(60_000);
		expect(account.cooldown).toBe(0);
	});

	it('does not start for a verified address', async () => {
		const { account, settings } = setup(as(user({ emailVerified: true })));
		settings.set('tavelo:email-verification-sent-at:u1', Date.now());
		await account.load();
		expect(account.cooldown).toBe(0);
	});
});

describe('actions', () => {
	it('reports each action’s refusal with the server’s text or its own, and no answer as offline', async () => {
		const { account, deps } = setup(as(user()));
		await account.load();
		account.username = 'ada_l';
		const run = async (name: 'updateUser' | 'changeEmail' | 'changePassword' | 'signOut') => {
			const action = {
				updateUser: () => account.saveProfile(),
				changeEmail: () => account.changeEmail(),
				changePassword: () => account.changePassword(),
				signOut: () => account.signOut()
			}[name];
			const status = {
				updateUser: () => account.profileStatus,
				changeEmail: () => account.emailStatus,
				changePassword: () => account.passwordStatus,
				signOut: () => account.signOutStatus
			}[name];
			const seen: string[] = [];
			for (const answer of [async () => refused('Taken'), async () => refused(), unreachable]) {
				(deps as unknown as Record<string, unknown>)[name] = answer;
				await action();
				seen.push(status().message);
			}
			return seen;
		};
		expect(await run('updateUser')).toEqual(['Taken', 'Could not update profile.', OFFLINE]);
		expect(await run('changeEmail')).toEqual(['Taken', 'Could not change email.', OFFLINE]);
		expect(await run('changePassword')).toEqual(['Taken', 'Could not change password.', OFFLINE]);
		expect(await run('signOut')).toEqual(['Taken', 'Could not sign out.', OFFLINE]);
		expect(account.signingOut || account.changingEmail || account.savingProfile).toBe(false);
	});

	it('signs out, forgets the real account and goes to the sign-in page', async () => {
		const { account, settings, calls } = setup(as(user()));
		await account.load();
		await account.signOut();
		expect(calls).toEqual(['signOut null', 'navigate /sign-in']);
		expect(settings.has('tavelo:known-real-account')).toBe(false);
	});

	it.each([
		['a text file', new File(['hi'], 'a.txt', { type: 'text/plain' }), 'Choose an image file.', 0],
		[
			'an image that cannot be read',
			new File(['x'], 'a.png', { type: 'image/png' }),
			'Image failed to load',
			0
		]
	])('reports %s without showing a new picture', async (_, file, message, uploads) => {
		let sent = 0;
		const { account } = setup(as(user()), {
			preparePicture: async () => {
				throw new Error('Image failed to load');
			},
			pictures: {
				uploadProfilePicture: async () => {
					sent++;
					return 'http://relay/p.jpg';
				},
				removeProfilePicture: async () => {}
			}
		});
		await account.load();
		await account.choosePicture(file);
		expect(account.profileStatus).toEqual({ kind: 'error', message });
		expect([account.picture, sent, account.pictureBusy]).toEqual([null, uploads, false]);
	});
});

describe('the desktop app’s picture chooser', () => {
	const PNG = 'iVBORw0KGgo='; // the first eight bytes of any PNG, as the shell sends them

	/** The shell's two answers, as its bridge gives them: a value, or a rejection with its text. */
	function shell(dialog: unknown, read: unknown) {
		const asked: string[] = [];
		const answer = (value: unknown) =>
			value instanceof Error ? Promise.reject(value.message) : Promise.resolve(value);
		const invoke = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
			asked.push(`${cmd} ${JSON.stringify(args)}`);
			return answer(cmd === 'plugin:dialog|open' ? dialog : read) as Promise<T>;
		};
		return { asked, choose: createShellPictureChooser(invoke) };
	}

	it.each<[string, unknown, unknown, string | null, string | null]>([
		['a picture chosen', '/home/ada/Me.PNG', PNG, 'Profile picture updated.', 'image/png'],
		['the chooser closed', null, PNG, null, null],
		[
			'a chooser that cannot open',
			new Error('Gtk is gone'),
			PNG,
			'Could not open the file chooser. Gtk is gone',
			null
		],
		[
			'a file the shell cannot read',
			'/home/ada/big.jpg',
			new Error('The file is larger than 32 MB'),
			'Could not read that file. The file is larger than 32 MB',
			null
		],
		['a file that is no picture', '/home/ada/notes.txt', PNG, 'Choose an image file.', null]
	])('%s', async (_, dialog, read, message, uploadedType) => {
		const { asked, choose } = shell(dialog, read);
		const uploaded: string[] = [];
		const { account } = setup(as(user()), {
			chooseFile: choose,
			pictures: {
				uploadProfilePicture: async (image) => {
					uploaded.push(image.type);
					return 'http://relay/p.jpg';
				},
				removeProfilePicture: async () => {}
			}
		});
		await account.load();
		expect(account.choosesThroughShell).toBe(true);
		await account.pickPicture();
		expect(account.profileStatus.message || null).toBe(message);
		expect(uploaded).toEqual(uploadedType ? [uploadedType] : []);
		expect(asked[0]).toBe(
			'plugin:dialog|open {"options":{"title":"Choose a profile picture","multiple":false,' +
				'"filters":[{"name":"Images","extensions":["png","jpg","jpeg","gif","webp","bmp"]}]}}'
		);
		// The file is read only when one was chosen, and only the one chosen.
		expect(asked.slice(1)).toEqual(
			typeof dialog === 'string' ? [`read_chosen_file {"path":${JSON.stringify(dialog)}}`] : []
		);
	});

	it('hands on the chosen file’s bytes', async () => {
		const { choose } = shell('/home/ada/Me.PNG', PNG);
		const file = await choose();
		expect(file?.name).toBe('Me.PNG');
		expect([...new Uint8Array(await file!.arrayBuffer())]).toEqual([
			0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a
		]);
	});
});
