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
import { rememberWelcomeNoteId, welcomeNoteId, welcomeNoteIdForUser } from './welcome-id';
import { repairDoubledWelcomeText, welcomeSeedUpdate } from './welcome-seed';
import { welcomeTitle } from './welcome-text';

export const SEEDED_SETTING = 'tavelo:seeded';
/**
 * The per-user welcome ids this device has held, each with whether its account was anonymous:
 * after a restart they are still welcome notes (shown without the download line), and the
 * welcome note an anonymous account got here moves on to the account that signs in later.
 */
export const WELCOME_IDS_SETTING = 'tavelo:welcome-notes';
type HeldWelcomeIds = Record<string, 'anonymous' | 'account'>;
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

export interface WelcomeUserOptions {
	/** Whether the signed-in account is an anonymous one, which a later sign-in takes over. */
	anonymous?: boolean;
}

export interface WelcomeNotes {
	seedWelcomeNote(
		userId?: string | null,
		options?: { reopenExisting?: boolean } & WelcomeUserOptions
	): Promise<string | null>;
	migrateWelcomeNote(userId: string, options?: WelcomeUserOptions): Promise<void>;
	/** Resolves once the ids remembered from earlier runs count as welcome ids. */
	welcomeIdsLoaded: Promise<void>;
}

function heldIdsFrom(value: unknown): HeldWelcomeIds {
	const held: HeldWelcomeIds = {};
	if (typeof value !== 'object' || value === null || Array.isArray(value)) return held;
	for (const [id, kind] of Object.entries(value)) {
		if (kind === 'anonymous' || kind === 'account') held[id] = kind;
	}
	return held;
}

export function createWelcomeNotes(deps: WelcomeDeps): WelcomeNotes {
	const running = new Map<string, Promise<void>>();

	const readHeldIds = async (): Promise<HeldWelcomeIds> =>
		heldIdsFrom(await deps.getSetting<unknown>(WELCOME_IDS_SETTING, {}));

	const welcomeIdsLoaded = readHeldIds().then(
		(held) => Object.keys(held).forEach(rememberWelcomeNoteId),
		() => {}
	);

	/** Works out the user's welcome id and keeps it, so that later runs know it without a session. */
	async function ownWelcomeId(userId: string, anonymous: boolean): Promise<string> {
		const ownId = await welcomeNoteIdForUser(userId);
		const held = await readHeldIds();
		const kind = anonymous ? 'anonymous' : 'account';
		if (held[ownId] !== kind)
			await deps.setSetting(WELCOME_IDS_SETTING, { ...held, [ownId]: kind });
		return ownId;
	}

	/** Merges one welcome note into the user's own and removes it from this device. */
	async function moveInto(fromId: string, ownId: string): Promise<void> {
		const index = deps.index();
		const moved = index.getNote(fromId);
		// A note shared under this id belongs to somebody else.
		if (!moved || moved.role) return;
		const from = deps.openNoteDocument(fromId);
		const to = deps.openNoteDocument(ownId);
		await Promise.all([from.whenSynced, to.whenSynced]);
		const fromText = from.text.toString();
		if (fromText !== '' && fromText !== to.text.toString()) {
			Y.applyUpdate(to.doc, Y.encodeStateAsUpdate(from.doc));
			repairDoubledWelcomeText(to.text);
		}

		index.indexDocument().transact(() => {
			if (!index.getNote(ownId)) {
				const { title, createdAt, updatedAt } = moved;
				index.putNote({ id: ownId, title, createdAt, updatedAt });
			}
			for (const placement of index.listPlacements()) {
				if (placement.noteId === fromId) index.addToFolder(ownId, placement.folderId);
			}
			index.deleteNote(fromId);
		});

		const mode = await deps.getSetting<unknown>(noteModeKey(fromId), null);
		if (mode !== null) await deps.setSetting(noteModeKey(ownId), mode);
		await deps.trashMirroredNote(fromId).catch(() => {});
		await deps.clearLocalNote(fromId).catch(() => {});
	}

	async function migrate(userId: string, anonymous: boolean): Promise<void> {
		// Before anything can end the migration early: the note page needs the id to know the note.
		const ownId = await ownWelcomeId(userId, anonymous);
		const index = deps.index();
		await index.indexReady();
		// The device's notes join this account's index, so the welcome note an anonymous account
		// got here is this account's now; left apart, the account would hold two of them.
		const earlier = anonymous
			? []
			: Object.entries(await readHeldIds())
					.filter(([id, kind]) => kind === 'anonymous' && id !== ownId)
					.map(([id]) => id);
		for (const fromId of [welcomeNoteId, ...earlier]) await moveInto(fromId, ownId);
	}

	function migrateWelcomeNote(
		userId: string,
		{ anonymous = false }: WelcomeUserOptions = {}
	): Promise<void> {
		let migration = running.get(userId);
		if (!migration) {
			migration = migrate(userId, anonymous).finally(() => running.delete(userId));
			running.set(userId, migration);
		}
		return migration;
	}

	async function seedWelcomeNote(
		userId: string | null = null,
		{
			reopenExisting = false,
			anonymous = false
		}: { reopenExisting?: boolean } & WelcomeUserOptions = {}
	): Promise<string | null> {
		const index = deps.index();
		await index.indexReady();
		if (userId !== null) await migrateWelcomeNote(userId, { anonymous }).catch(() => {});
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

	return { seedWelcomeNote, migrateWelcomeNote, welcomeIdsLoaded };
}

export const { seedWelcomeNote, migrateWelcomeNote, welcomeIdsLoaded } = createWelcomeNotes({
	index: noteIndex,
	openNoteDocument,
	clearLocalNote,
	getSetting,
	setSetting,
	// The mirror is loaded only by the migrations that get this far.
	trashMirroredNote: async (id) => (await import('$lib/mirror')).trashMirroredNote(id),
	now: () => new Date()
});
