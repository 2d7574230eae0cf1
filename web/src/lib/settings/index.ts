export {
	SETTINGS_FILE,
	createSettingsStore,
	deleteSetting,
	getSetting,
	setSetting
} from './settings-store';
export type { SettingsStore, SettingsStoreOptions, StorageLike } from './settings-store';
