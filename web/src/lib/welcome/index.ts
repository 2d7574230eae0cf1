// The welcome note: its built-in text, its ids, seeding on a new installation and the move to
// the signed-in user's own note.
export {
	SEEDED_SETTING,
	WELCOME_IDS_SETTING,
	createWelcomeNotes,
	migrateWelcomeNote,
	seedWelcomeNote,
	welcomeIdsLoaded
} from './welcome-note';
export type {
	WelcomeDeps,
	WelcomeDocument,
	WelcomeNotes,
	WelcomeUserOptions
} from './welcome-note';
export { stripWelcomeCta } from './welcome-cta';
export { isWelcomeNoteId, welcomeNoteId, welcomeNoteIdForUser } from './welcome-id';
export { welcomeDownloadCta, welcomeMarkdown, welcomeTitle } from './welcome-text';
