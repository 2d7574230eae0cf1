// Small JSON settings by key. The desktop build keeps them in the shell's settings file; local
// storage is the browser build's only home for them, and in the desktop build it is where
// values written by earlier versions still sit until they are first read.
import { loadStore as loadShellStore, type Store, type StoreLoader } from '$lib/platform/store';

export const SETTINGS_FILE = 'tavelo.json';

/** The parts of `Storage` the settings use. */
export type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export interface SettingsStoreOptions {
	loadStore: StoreLoader;
	storage: StorageLike;
	/** Whether to use the shell's settings file at all (the desktop build). */
	desktop: boolean;
}

export interface SettingsStore {
	getSetting<T>(key: string, fallback: T): Promise<T>;
	setSetting(key: string, value: unknown): Promise<void>;
	deleteSetting(key: string): Promise<void>;
}

const NOT_FOUND = Symbol('not found');

export function createSettingsStore({
	loadStore,
	storage,
	desktop
}: SettingsStoreOptions): SettingsStore {
	// One load per run, shared by every call. A failure is kept as null rather than retried:
	// the shell will not have changed its mind within the run, and the settings stay usable
	// through local storage.
	let loading: Promise<Store | null> | undefined;

	function store(): Promise<Store | null> {
		if (!desktop) return Promise.resolve(null);
		loading ??= loadStore(SETTINGS_FILE, { autoSave: 100 }).then(
			(loaded) => loaded,
			() => null
		);
		return loading;
	}

	function readLocal(key: string, fallback: unknown): unknown {
		const text = storage.getItem(key);
		if (text === null) return NOT_FOUND;
		try {
			return JSON.parse(text);
		} catch {
			// Plain text entries predate the JSON encoding; they are only meaningful to a
			// caller that expects text.
			return typeof fallback === 'string' || fallback === null ? text : NOT_FOUND;
		}
	}

	function writeLocal(key: string, value: unknown): void {
		if (value === null || value === undefined) storage.removeItem(key);
		else storage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
	}

	return {
		async getSetting<T>(key: string, fallback: T): Promise<T> {
			const file = await store();
			if (file) {
				const value = await file.get<T>(key);
				if (value !== null && value !== undefined) {
					storage.removeItem(key);
					return value;
				}
			}
			const local = readLocal(key, fallback);
			if (local === NOT_FOUND) return fallback;
			if (file) {
				await file.set(key, local);
				await file.save();
				storage.removeItem(key);
			}
			return local as T;
		},

		async setSetting(key, value) {
			const file = await store();
			if (!file) return writeLocal(key, value);
			await file.set(key, value ?? null);
			await file.save();
			storage.removeItem(key);
		},

		async deleteSetting(key) {
			const file = await store();
			if (file) {
				await file.delete(key);
				await file.save();
			}
			storage.removeItem(key);
		}
	};
}

// Looked up at each call: there is no local storage outside a page (tests, tooling), and a
// settings module that merely gets imported there must not fail.
const pageStorage: StorageLike = {
	getItem: (key) => globalThis.localStorage.getItem(key),
	setItem: (key, value) => globalThis.localStorage.setItem(key, value),
	removeItem: (key) => globalThis.localStorage.removeItem(key)
};

const settings = createSettingsStore({
	loadStore: loadShellStore,
	storage: pageStorage,
	desktop: __TAVELO_DESKTOP__
});

export const { getSetting, setSetting, deleteSetting } = settings;
