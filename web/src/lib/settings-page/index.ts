// The settings page: the frame of the route, the account cards and their rules, and the
// profile picture's preparation and upload.
export { default as SettingsPage } from './SettingsPage.svelte';
export { AccountSettings } from './account-settings.svelte';
export type { AccountSettingsDeps, Status, StatusKind } from './account-settings.svelte';
export {
	KNOWN_REAL_ACCOUNT,
	OFFLINE_TEXT,
	avatarLetter,
	cooldownSeconds,
	profileUpdate,
	verificationKey
} from './account-rules';
export {
	centredSquare,
	createProfilePictureApi,
	pictureSource,
	preparePicture
} from './profile-picture';
export type { ProfilePictureApi } from './profile-picture';
