// The conversations, their messages and their references to notes, in the shell's
// "sqlite:assist.db". Every statement stands alone: nothing here runs in a transaction.
import { asc, desc, eq, inArray } from 'drizzle-orm';
import { drizzle, type SqliteRemoteDatabase } from 'drizzle-orm/sqlite-proxy';
import { assistConversation, assistConversationRef, assistMessage } from './schema';
import type { SqlDatabase } from '$lib/platform/sql';

export const ASSIST_DATABASE = 'sqlite:assist.db';

export type ConversationRecord = typeof assistConversation.$inferSelect;
export type MessageRecord = typeof assistMessage.$inferSelect;
export type ConversationRef = typeof assistConversationRef.$inferSelect;

export type MessageRole = 'user' | 'assistant';
export type RefKind = 'output' | 'origin' | 'context';

export interface NewConversation {
	workspaceId: string;
	provider: string;
	model: string;
	title?: string | null;
}

export interface NewMessage {
	conversationId: string;
	role: MessageRole;
	content: string;
	id?: string;
	createdAt?: number;
}

export type ConversationPatch = Partial<Omit<ConversationRecord, 'id'>>;

// The driver wraps a failure in its own error that quotes the statement; the caller shows the
// service's text, so that is what comes out.
function serviceFailure(failure: unknown): never {
	throw failure instanceof Error && failure.cause !== undefined ? failure.cause : failure;
}

const run = <T>(query: PromiseLike<T>): Promise<T> => Promise.resolve(query).catch(serviceFailure);

export class SqliteAssistStore {
	readonly #db: SqliteRemoteDatabase;

	constructor(database: SqlDatabase) {
		// The service answers rows as objects in column order; the driver wants the bare values.
		this.#db = drizzle(async (query, params, method) => {
			if (method === 'run') {
				await database.execute(query, params);
				return { rows: [] };
			}
			const rows = (await database.select(query, params)).map((row) => Object.values(row));
			return { rows: method === 'get' ? rows[0] : rows };
		});
	}

	listConversations(workspaceId: string): Promise<ConversationRecord[]> {
		return run(
			this.#db
				.select()
				.from(assistConversation)
				.where(eq(assistConversation.workspaceId, workspaceId))
				.orderBy(desc(assistConversation.updatedAt))
		);
	}

	async getConversation(id: string): Promise<ConversationRecord | undefined> {
		const rows = await run(
			this.#db.select().from(assistConversation).where(eq(assistConversation.id, id)).limit(1)
		);
		return rows[0];
	}

	async createConversation(input: NewConversation): Promise<ConversationRecord> {
		const now = Date.now();
		const record: ConversationRecord = {
			id: crypto.randomUUID(),
			workspaceId: input.workspaceId,
			title: input.title ?? null,
			provider: input.provider,
			model: input.model,
			createdAt: now,
			updatedAt: now
		};
		await run(this.#db.insert(assistConversation).values(record));
		return record;
	}

	async updateConversation(id: string, patch: ConversationPatch): Promise<void> {
		const set = Object.fromEntries(
			Object.entries(patch).filter(([key, value]) => key !== 'id' && value !== undefined)
		) as ConversationPatch;
		if (Object.keys(set).length === 0) return;
		await run(this.#db.update(assistConversation).set(set).where(eq(assistConversation.id, id)));
	}

	async deleteConversation(id: string): Promise<void> {
		await run(
			this.#db.delete(assistConversationRef).where(eq(assistConversationRef.conversationId, id))
		);
		await run(this.#db.delete(assistMessage).where(eq(assistMessage.conversationId, id)));
		await run(this.#db.delete(assistConversation).where(eq(assistConversation.id, id)));
	}

	listMessages(conversationId: string): Promise<MessageRecord[]> {
		return run(
			this.#db
				.select()
				.from(assistMessage)
				.where(eq(assistMessage.conversationId, conversationId))
				.orderBy(asc(assistMessage.createdAt))
		);
	}

	async addMessage(input: NewMessage): Promise<MessageRecord> {
		const record: MessageRecord = {
			id: input.id ?? crypto.randomUUID(),
			conversationId: input.conversationId,
			role: input.role,
			content: input.content,
			createdAt: input.createdAt ?? Date.now()
		};
		await run(this.#db.insert(assistMessage).values(record));
		return record;
	}

	async listRefs(workspaceId: string): Promise<ConversationRef[]> {
		const ids = await run(
			this.#db
				.select({ id: assistConversation.id })
				.from(assistConversation)
				.where(eq(assistConversation.workspaceId, workspaceId))
		);
		if (ids.length === 0) return [];
		return run(
			this.#db
				.select()
				.from(assistConversationRef)
				.where(
					inArray(
						assistConversationRef.conversationId,
						ids.map((row) => row.id)
					)
				)
				.orderBy(asc(assistConversationRef.createdAt))
		);
	}

	async addRef(conversationId: string, noteId: string, kind: RefKind): Promise<void> {
		// The first reference of a kind keeps its time.
		await run(
			this.#db
				.insert(assistConversationRef)
				.values({ conversationId, noteId, kind, createdAt: Date.now() })
				.onConflictDoNothing()
		);
	}

	async removeRefsForNote(noteId: string): Promise<void> {
		await run(
			this.#db.delete(assistConversationRef).where(eq(assistConversationRef.noteId, noteId))
		);
	}
}

/** The store over the shell's conversation database, opened (and migrated) on first use. */
export async function openSqliteAssistStore(): Promise<SqliteAssistStore> {
	const { loadDatabase } = await import('$lib/platform/sql');
	return new SqliteAssistStore(await loadDatabase(ASSIST_DATABASE));
}
