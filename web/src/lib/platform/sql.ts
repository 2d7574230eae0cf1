// The page's end of the shell's SQL service (desktop build only): each database a file the shell
// registered, opened and migrated on first use.
import { invoke } from './bridge';

/** One database of the service: statements with positional parameters. */
export interface SqlDatabase {
	/** A statement that changes data. */
	execute(query: string, values: unknown[]): Promise<void>;
	/** A read: each row keyed by column name, in the order of the result's columns. */
	select(query: string, values: unknown[]): Promise<Record<string, unknown>[]>;
}

/** Opens or creates the file and applies its migrations that have not run yet. */
export async function loadDatabase(name: string): Promise<SqlDatabase> {
	const db = await invoke<string>('plugin:sql|load', { db: name });
	return {
		async execute(query, values) {
			await invoke('plugin:sql|execute', { db, query, values });
		},
		select: (query, values) =>
			invoke<Record<string, unknown>[]>('plugin:sql|select', { db, query, values })
	};
}
