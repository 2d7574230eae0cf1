// The mirror of the notes into a vault folder of Markdown files, edited from both sides.
import { mirror } from './page-mirror';

export { default as DesktopMirror } from './DesktopMirror.svelte';
export type { ReconcileCounts } from './mirror-sync';

export const {
	mirroringSupported,
	mirrorFolder,
	mirroringEnabled,
	removedMirrors,
	onMirrorStatus,
	chooseMirrorFolder,
	startMirroring,
	stopMirroring,
	mirrorNote,
	trashMirroredNote,
	reconcileVault,
	resumeMirroring,
	mirrorAll
} = mirror;
