// The mirror of the notes into a vault folder of Markdown files. No vault can be chosen yet,
// so there is never a mirrored file to move to the vault's trash.
export { default as DesktopMirror } from './DesktopMirror.svelte';

/** Whether this build can mirror notes into a folder. */
export function mirroringSupported(): boolean {
	return false;
}

/** Moves the note's vault file to the vault's trash when a vault is set. */
export async function trashMirroredNote(id: string): Promise<void> {
	void id;
}
export { mirrorNote } from './mirror-note';
