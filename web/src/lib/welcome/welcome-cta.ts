// The welcome note's call to download the desktop app, which its preview leaves out. There is
// no welcome note yet, so every text shows as it is.

export function stripWelcomeCta(noteId: string, markdown: string): string {
	void noteId;
	return markdown;
}
