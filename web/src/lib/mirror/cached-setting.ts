// A setting that only the mirror writes, held in memory after its first read. Every change is
// made to the one held value and saved behind the others, one save at a time and without
// waiting for it, so that a reconcile of thousands of files writes the settings file a few
// times instead of once per file.

export interface SettingsAccess {
	getSetting<T>(key: string, fallback: T): Promise<T>;
	setSetting(key: string, value: unknown): Promise<void>;
	deleteSetting(key: string): Promise<void>;
}

export interface CachedSetting<T> {
	get(): Promise<T>;
	/**
	 * `change` edits the held value in place and says whether it changed anything. Resolves
	 * once the change is held; its save follows (see `saved`).
	 */
	update(change: (value: T) => boolean): Promise<void>;
	/** Resolves once every change so far is in the settings file. */
	saved(): Promise<void>;
	set(value: T): Promise<void>;
	remove(): Promise<void>;
}

export function cachedSetting<T>(
	settings: SettingsAccess,
	key: string,
	fresh: () => T,
	valid: (value: unknown) => value is T
): CachedSetting<T> {
	let held: Promise<T> | undefined;
	let saving: Promise<void> = Promise.resolve();
	let queued = false;

	const get = (): Promise<T> =>
		(held ??= settings.getSetting<unknown>(key, null).then(
			(value) => (valid(value) ? value : fresh()),
			() => fresh()
		));

	// Saves that were asked for while one was waiting fold into it: it writes the latest value.
	function save(): Promise<void> {
		if (!queued) {
			queued = true;
			// A failed save must not stop the ones after it.
			saving = saving
				.catch(() => {})
				.then(async () => {
					queued = false;
					await settings.setSetting(key, await get());
				});
		}
		return saving;
	}

	return {
		get,
		async update(change) {
			if (!change(await get())) return;
			save().catch((error: unknown) => console.error(`could not save ${key}`, error));
		},
		saved: () => saving.catch(() => {}),
		async set(value) {
			held = Promise.resolve(value);
			await save();
		},
		async remove() {
			held = Promise.resolve(fresh());
			saving = saving.catch(() => {}).then(() => settings.deleteSetting(key));
			await saving;
		}
	};
}
