// Writing a note into the vault. No vault can be chosen yet, so there is nothing to write to.

/** Writes the note's file in the vault when a vault is set; never rejects for the caller. */
export async function mirrorNote(id: string, title: string, content: string): Promise<void> {
	void id;
	void title;
	void content;
}
