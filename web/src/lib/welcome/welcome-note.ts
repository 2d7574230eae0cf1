// The welcome note every new installation finds among its notes: seeded once on the home page,
// and moved over to the signed-in user's own welcome note at sign-in.
import * as Y from 'yjs';
import {
	clearLocalNote,
	noteIndex,
	openNoteDocument,
	type NoteIndex,
	type NoteDocument
} from '$lib/notes';
import { getSetting, setSetting } from '$lib/settings';
import { welcomeNoteId, welcomeNoteIdForUser } from './welcome-id';
import { repairDoubledWelcomeText, welcomeSeedUpdate } from './welcome-seed';
import { welcomeTitle } from './welcome-text';

export const SEEDED_SETTING = 'tavelo:seeded';
// The note page's view of a note (raw or preview). Spelled out here rather than imported: the
// note page itself shows welcome notes through this module.
const noteModeKey = (id: string): string => `tavelo-note-mode:${id}`;

export type WelcomeDocument = Pick<NoteDocument, 'doc' | 'text' | 'whenSynced'>;

export interface WelcomeDeps {
	index(): NoteIndex;
	openNoteDocument(id: string): WelcomeDocument;
	clearLocalNote(id: string): Promise<void>;
	getSetting<T>(key: string, fallback: T): Promise<T>;
	setSetting(key: string, value: unknown): Promise<void>;
	trashMirroredNote(id: string): Promise<void>;
	now(): Date;
}

export interface WelcomeNotes {
	seedWelcomeNote(
		userId?: string | null,
		options?: { reopenExisting?: boolean }
	): Promise<string | null>;
	migrateWelcomeNote(userId: string): Promise<void>;
}

export function createWelcomeNotes(deps: WelcomeDeps): WelcomeNotes {
	const running = new Map<string, Promise<void>>();

	async function migrate(userId: string): Promise<void> {
		const index = deps.index();
		await index.indexReady();
		const fixed = index.getNote(welcomeNoteId);
		// A note shared under this id belongs to somebody else.
		if (!fixed || fixed.role) return;
		const ownId = await welcomeNoteIdForUser(userId);

		const from = deps.openNoteDocument(welcomeNoteId);
		const to = deps.openNoteDocument(ownId);
		await Promise.all([from.whenSynced, to.whenSynced]);
		const fromText = from.text.toString();
		if (fromText !== '' && fromText !== to.text.toString()) {
			Y.applyUpdate(to.doc, Y.encodeStateAsUpdate(from.doc));
			repairDoubledWelcomeText(to.text);
		}

		index.indexDocument().transact(() => {
			if (!index.getNote(ownId)) {
				const { title, createdAt, updatedAt } = fixed;
				index.putNote({ id: ownId, title, createdAt, updatedAt });
			}
			for (const placement of index.listPlacements()) {
				if (placement.noteId === welcomeNoteId) index.addToFolder(ownId, placement.folderId);
			}
			index.deleteNote(welcomeNoteId);
		});

		const mode = await deps.getSetting<unknown>(noteModeKey(welcomeNoteId), null);
		if (mode !== null) await deps.setSetting(noteModeKey(ownId), mode);
		await deps.trashMirroredNote(welcomeNoteId).catch(() => {});
		await deps.clearLocalNote(welcomeNoteId).catch(() => {});
	}

	function migrateWelcomeNote(userId: string): Promise<void> {
		let migration = running.get(userId);
		if (!migration) {
			migration = migrate(userId).finally(() => running.delete(userId));
			running.set(userId, migration);
		}
		return migration;
	}

	async function seedWelcomeNote(
		userId: string | null = null,
		{ reopenExisting = false }: { reopenExisting?: boolean } = {}
	): Promise<string | null> {
		const index = deps.index();
		await index.indexReady();
		if (userId !== null) await migrateWelcomeNote(userId).catch(() => {});
		const id = userId === null ? welcomeNoteId : await welcomeNoteIdForUser(userId);

		let seeded = (await deps.getSetting<unknown>(SEEDED_SETTING, false)) === true;
		// The relay may already hold this account's notes; give them a moment to arrive.
		if (!seeded && userId !== null && index.listNotes().length === 0) {
			await index.waitForFirstIndexSync();
		}
		if (!seeded && index.listNotes().length > 0) {
			await deps.setSetting(SEEDED_SETTING, true);
			seeded = true;
		}
		if (seeded) return reopenExisting && index.getNote(id) ? id : null;

		const note = deps.openNoteDocument(id);
		await note.whenSynced;
		if (note.text.length === 0) Y.applyUpdate(note.doc, welcomeSeedUpdate);
		const now = deps.now().toISOString();
		index.putNote({ id, title: welcomeTitle, createdAt: now, updatedAt: now });
		await deps.setSetting(noteModeKey(id), 'preview');
		await deps.setSetting(SEEDED_SETTING, true);
		return id;
	}

	return { seedWelcomeNote, migrateWelcomeNote };
}

export const { seedWelcomeNote, migrateWelcomeNote } = createWelcomeNotes({
	index: noteIndex,
	openNoteDocument,
	clearLocalNote,
	getSetting,
	setSetting,
	// The mirror is loaded only by the migrations that get this far.
	trashMirroredNote: async (id) => (await import('$lib/mirror')).trashMirroredNote(id),
	now: () => new Date()
});
