// Client of the shell's key-value store service: one JSON object per file, addressed by the
// resource id the shell hands out when the file is loaded.
import { invoke } from './bridge';

export interface StoreOptions {
	/** true, or the delay in milliseconds after a change before the shell writes the file. */
	autoSave?: boolean | number;
}

export interface Store {
	/** The stored value, or undefined when the key is absent. */
	get<T = unknown>(key: string): Promise<T | undefined>;
	set(key: string, value: unknown): Promise<void>;
	/** Whether the key was there. */
	delete(key: string): Promise<boolean>;
	save(): Promise<void>;
}

export type StoreLoader = (path: string, options?: StoreOptions) => Promise<Store>;

export const loadStore: StoreLoader = async (path, options) => {
	const rid = await invoke<number>(
		'plugin:store|load',
		options === undefined ? { path } : { path, options }
	);
	return {
		async get<T>(key: string) {
			const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid, key });
			return exists ? value : undefined;
		},
		async set(key, value) {
			await invoke('plugin:store|set', { rid, key, value });
		},
		delete: (key) => invoke<boolean>('plugin:store|delete', { rid, key }),
		async save() {
			await invoke('plugin:store|save', { rid });
		}
	};
};
