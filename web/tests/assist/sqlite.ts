// The shell's conversation database on real SQLite files: the migration script as the shell
// registers it, and a database handle that answers like the shell's SQL service.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { SqlDatabase } from '$lib/platform/sql';

const root = join(import.meta.dirname, '../../..');

/** The script of the shell's migration 1 for "sqlite:assist.db", read from its source. */
export function migrationScript(): string {
	const source = readFileSync(join(root, 'desktop/src/assist/migration.cpp'), 'utf8');
	const match = /R"sql\(([\s\S]*?)\)sql"/.exec(source);
	if (!match) throw new Error('no migration script in migration.cpp');
	return match[1];
}

export interface TempDatabase {
	file: string;
	remove(): void;
}

/** A new file migrated by the sqlite3 program, as a file the shell made would be. */
export function migratedFile(): TempDatabase {
	const dir = mkdtempSync(join(tmpdir(), 'tavelo-assist-'));
	const file = join(dir, 'assist.db');
	sqlite3(file, `${migrationScript()}\nPRAGMA user_version = 1;`);
	return { file, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function sqlite3(file: string, script: string): string {
	return execFileSync('sqlite3', ['-bail', file], { input: script, encoding: 'utf8' });
}

/** Rows of a query as the sqlite3 program reads them, for looking beside the store. */
export function rowsOf(file: string, query: string): Record<string, unknown>[] {
	const out = execFileSync('sqlite3', ['-json', file, query], { encoding: 'utf8' }).trim();
	return out === '' ? [] : (JSON.parse(out) as Record<string, unknown>[]);
}

interface Statement {
	run(...values: unknown[]): unknown;
	all(...values: unknown[]): Record<string, unknown>[];
	reader: boolean;
}
interface Connection {
	prepare(query: string): Statement;
	pragma(text: string): unknown;
	close(): void;
}

// The dev servers' copy of better-sqlite3: the web client itself has no SQLite of its own.
const require = createRequire(join(root, 'dev/servers/package.json'));
const Database = require('better-sqlite3') as new (file: string) => Connection;

// The shell's bridge rejects with SQLite's text alone.
function asService<T>(work: () => T): T {
	try {
		return work();
	} catch (failure) {
		throw failure instanceof Error ? failure.message : failure;
	}
}

/** The file opened as the shell's service opens it: foreign keys on, one statement per call. */
export function openService(file: string): SqlDatabase & { statements: string[]; close(): void } {
	const db = new Database(file);
	db.pragma('foreign_keys = ON');
	const statements: string[] = [];
	return {
		statements,
		async execute(query, values) {
			statements.push(query);
			asService(() => db.prepare(query).run(...values));
		},
		async select(query, values) {
			statements.push(query);
			return asService(() => db.prepare(query).all(...values));
		},
		close: () => db.close()
	};
}
