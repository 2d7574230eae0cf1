// The conversation database as the web client sees it. The shell's migration for
// "sqlite:assist.db" makes the same tables; a change here is a change there too.
import { index, integer, primaryKey, sqliteTable, text } from 'drizzle-orm/sqlite-core';

export const assistConversation = sqliteTable(
	'assist_conversation',
	{
		id: text('id').primaryKey().notNull(),
		workspaceId: text('workspace_id').notNull(),
		title: text('title'),
		provider: text('provider').notNull(),
		model: text('model').notNull(),
		createdAt: integer('created_at').notNull(),
		updatedAt: integer('updated_at').notNull()
	},
	(table) => [index('assist_conversation_workspace_updated').on(table.workspaceId, table.updatedAt)]
);

export const assistMessage = sqliteTable(
	'assist_message',
	{
		id: text('id').primaryKey().notNull(),
		conversationId: text('conversation_id')
			.notNull()
			.references(() => assistConversation.id, { onDelete: 'cascade' }),
		role: text('role').notNull(),
		content: text('content').notNull(),
		createdAt: integer('created_at').notNull()
	},
	(table) => [index('assist_message_conversation').on(table.conversationId, table.createdAt)]
);

export const assistConversationRef = sqliteTable(
	'assist_conversation_ref',
	{
		conversationId: text('conversation_id')
			.notNull()
			.references(() => assistConversation.id, { onDelete: 'cascade' }),
		// Notes live in the browser database, so there is nothing to refer to here.
		noteId: text('note_id').notNull(),
		kind: text('kind').notNull(),
		createdAt: integer('created_at').notNull()
	},
	(table) => [
		primaryKey({ columns: [table.conversationId, table.noteId, table.kind] }),
		index('assist_conversation_ref_note').on(table.noteId)
	]
);
