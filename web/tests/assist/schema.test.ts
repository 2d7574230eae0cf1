// The typed tables of the web client against the tables the shell's migration makes, column
// for column, read from a migrated file with SQLite's own pragmas (which the shell keeps from
// the page).
import { getTableConfig, type SQLiteTable } from 'drizzle-orm/sqlite-core';
import { afterAll, describe, expect, it } from 'vitest';

import { assistConversation, assistConversationRef, assistMessage } from '$lib/assist/schema';
import { migratedFile, migrationScript, rowsOf, sqlite3 } from './sqlite';

const db = migratedFile();
afterAll(() => db.remove());

function drizzleShape(table: SQLiteTable) {
	const config = getTableConfig(table);
	const compositeKey = config.primaryKeys[0]?.columns.map((c) => c.name) ?? [];
	return {
		columns: config.columns.map((c) => ({
			name: c.name,
			type: c.getSQLType().toUpperCase(),
			notnull: c.notNull ? 1 : 0,
			pk: c.primary ? 1 : compositeKey.indexOf(c.name) + 1
		})),
		indexes: config.indexes
			.map((i) => ({
				name: i.config.name,
				columns: i.config.columns.map((c) => (c as { name: string }).name)
			}))
			.sort((a, b) => a.name.localeCompare(b.name)),
		foreignKeys: config.foreignKeys.map((fk) => {
			const ref = fk.reference();
			return {
				from: ref.columns.map((c) => c.name),
				table: getTableConfig(ref.foreignTable).name,
				to: ref.foreignColumns.map((c) => c.name),
				onDelete: (fk.onDelete ?? 'no action').toUpperCase()
			};
		})
	};
}

function fileShape(table: string) {
	const columns = rowsOf(
		db.file,
		`SELECT name, type, "notnull", pk FROM pragma_table_info('${table}') ORDER BY cid`
	);
	const indexes = rowsOf(
		db.file,
		`SELECT name FROM pragma_index_list('${table}') WHERE origin = 'c' ORDER BY name`
	).map(({ name }) => ({
		name,
		columns: rowsOf(db.file, `SELECT name FROM pragma_index_info('${name}') ORDER BY seqno`).map(
			(row) => row.name
		)
	}));
	const keys = rowsOf(
		db.file,
		`SELECT id, "from", "table", "to", on_delete FROM pragma_foreign_key_list('${table}') ORDER BY id, seq`
	);
	const foreignKeys = [...new Set(keys.map((k) => k.id))].map((id) => {
		const parts = keys.filter((k) => k.id === id);
		return {
			from: parts.map((k) => k.from),
			table: parts[0].table,
			to: parts.map((k) => k.to),
			onDelete: parts[0].on_delete
		};
	});
	return { columns, indexes, foreignKeys };
}

describe('the conversation schema', () => {
	it.each([
		['assist_conversation', assistConversation],
		['assist_message', assistMessage],
		['assist_conversation_ref', assistConversationRef]
	])('%s matches the migrated table', (name, table) => {
		expect(getTableConfig(table).name).toBe(name);
		expect(drizzleShape(table)).toEqual(fileShape(name));
	});

	it('has no tables or indexes beyond the three and their indexes', () => {
		const names = rowsOf(
			db.file,
			`SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name`
		);
		expect(names).toEqual([
			{ type: 'table', name: 'assist_conversation' },
			{ type: 'table', name: 'assist_conversation_ref' },
			{ type: 'index', name: 'assist_conversation_ref_note' },
			{ type: 'index', name: 'assist_conversation_workspace_updated' },
			{ type: 'table', name: 'assist_message' },
			{ type: 'index', name: 'assist_message_conversation' }
		]);
	});

	it('running the script again on a migrated file changes nothing', () => {
		const before = rowsOf(db.file, 'SELECT type, name, sql FROM sqlite_master ORDER BY name');
		sqlite3(db.file, migrationScript());
		expect(rowsOf(db.file, 'SELECT type, name, sql FROM sqlite_master ORDER BY name')).toEqual(
			before
		);
	});
});
