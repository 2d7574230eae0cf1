// The page's one mirror, over the page's notes, settings, relay and shell.
import { isDesktop, isMobile, invoke, listen } from '$lib/platform';
import {
	getNote,
	indexReady,
	listNotes,
	openNoteDocument,
	putNote,
	randomUuid,
	updateNote
} from '$lib/notes';
import { getSetting, setSetting, deleteSetting } from '$lib/settings';
import { PUSH_CONCURRENCY, getRelayCredentials, syncOnce } from '$lib/sync';
import { createMirrorBases } from './mirror-bases';
import { createMirrorSync } from './mirror-sync';

export const mirror = createMirrorSync({
	supported: isDesktop && !isMobile,
	invoke: (cmd, args) => invoke(cmd, args),
	listen: (event, handler) => listen(event, handler),
	settings: { getSetting, setSetting, deleteSetting },
	bases: createMirrorBases(),
	indexReady,
	listNotes,
	getNote,
	putNote,
	updateNote,
	openNoteDocument,
	getRelayCredentials,
	syncOnce,
	relayConcurrency: PUSH_CONCURRENCY,
	newId: randomUuid,
	now: () => new Date()
});
