// The page's one assistant, wired to the rest of the app.
import { goto } from '$app/navigation';
import { resolve } from '$app/paths';
import { recordEdited } from '$lib/activity';
import { mirrorNote } from '$lib/mirror';
import { activeNote } from '$lib/note-page';
import {
	closeNoteDocument,
	createNote,
	getNote,
	listNotes,
	onIndexChange,
	openNoteDocument,
	readNoteTextUnopened,
	setNoteTitle,
	updateNote,
	type NoteDocument
} from '$lib/notes';
import {
	acquireSearchIndex,
	onIndexedNoteRemoved,
	onSearchIndexChange,
	scheduleSearchUpdate,
	searchNow
} from '$lib/search';
import {
	assistAvailable,
	createAssistClient,
	deleteAssistKey,
	hasAssistKey,
	setAssistKey
} from './client';
import { AssistController, type AssistDeps } from './controller.svelte';
import { loadAssistSettings, saveAssistSettings } from './settings';

const appDeps: AssistDeps = {
	available: assistAvailable(),
	loadSettings: loadAssistSettings,
	saveSettings: saveAssistSettings,
	hasKey: (workspaceId, provider) => hasAssistKey(workspaceId, provider),
	setKey: (workspaceId, provider, key) => setAssistKey(workspaceId, provider, key),
	deleteKey: (workspaceId, provider) => deleteAssistKey(workspaceId, provider),
	openStore: async () => (await import('./store')).openSqliteAssistStore(),
	createClient: (workspaceId, settings) => createAssistClient(workspaceId, settings),
	acquireSearchIndex,
	search: searchNow,
	onIndexedNoteRemoved,
	scheduleSearchUpdate,
	// The notes change, or the search has the hits of a query asked for at once.
	onIndexChange: (callback) => {
		const stopNotes = onIndexChange(callback);
		const stopSearch = onSearchIndexChange(callback);
		return () => {
			stopNotes();
			stopSearch();
		};
	},
	getNote,
	listNotes,
	setNoteTitle,
	updateNote,
	createNote: () => createNote(),
	openNoteDocument,
	closeNoteDocument: (note) => closeNoteDocument(note as NoteDocument),
	// A context note is read from its summary, or its database, without opening it.
	readNoteTextOnce: readNoteTextUnopened,
	recordEdited,
	mirrorNote,
	// Read through a getter: the note page's module may still be loading when this one is.
	get activeNote() {
		return activeNote;
	},
	showNote: (id) => goto(resolve('/notes/[id]', { id: encodeURIComponent(id) })),
	writeClipboard: (text) => navigator.clipboard.writeText(text)
};

export const assistController = new AssistController(appDeps);
