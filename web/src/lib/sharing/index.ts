// Sharing notes with other users. Until the relay's collaborator calls are wired up no note can
// be left on the relay, so leaving a shared note only forgets it on this device.

export function sharingAvailable(): boolean {
	return false;
}

/** Removes the signed-in user's own collaborator entry on the note's relay document. */
export async function leaveSharedNote(documentId: string): Promise<void> {
	void documentId;
}
