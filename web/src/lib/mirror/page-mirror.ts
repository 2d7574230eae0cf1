// The page's one mirror, over the page's notes, settings, relay and shell.
import { isDesktop, isMobile, invoke, listen } from '$lib/platform';
import {
	closeNoteDocument,
	getNote,
	hasNoteDocument,
	indexDocument,
	indexReady,
	listNotes,
	noteSummaries,
	onIndexChange,
	openNoteDocument,
	putNote,
	randomUuid,
	readStoredNoteIds,
	storedNoteText,
	updateNote,
	whenQuitting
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
	storedNoteIds: () => readStoredNoteIds(),
	onIndexChange,
	listNotes,
	getNote,
	putNote,
	putNotes: (records) => indexDocument().transact(() => records.forEach(putNote)),
	updateNote,
	openNoteDocument,
	closeNoteDocument,
	hasNoteDocument,
	// From the notes' summaries, read in one pass: a note's database is opened only when its
	// summary cannot be trusted.
	readStoredText: (id) => storedNoteText(id),
	storedStamps: () => noteSummaries.stamps(),
	getRelayCredentials,
	syncOnce,
	relayConcurrency: PUSH_CONCURRENCY,
	newId: randomUuid,
	now: () => new Date()
});

// The desktop app quits without unloading the page (see the local store): what the mirror
// still has to store goes before it does.
whenQuitting(() => mirror.stored());
