// The welcome note every new user finds among their notes.

/**
 * Moves the welcome note made before the sign-in over to the signed-in user's own welcome note.
 * There is no welcome note yet, so there is nothing to move.
 */
export async function migrateWelcomeNote(userId: string): Promise<void> {
	void userId;
}
