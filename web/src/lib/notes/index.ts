// The notes area: the title rule and export, the local store of the
// collaborative documents, the open note documents, and the per-device index
// of notes and folders.
export { titleFromMarkdown, exportFileName, isSpace } from './title';
export { exportMarkdown } from './export';
export { LocalStore, clearLocalDocument, notePlace, whenQuitting } from './local-store';
export {
	CONTENT,
	clearLocalNote,
	closeNoteDocument,
	hasNoteDocument,
	moveEarlierNotesInBackground,
	noteSummaries,
	openNoteDocument,
	readNoteText,
	readNoteTextOnce
} from './note-documents';
export type { NoteDocument } from './note-documents';
export { readNoteTextUnopened, readStoredNoteIds, readStoredText } from './stored-text';
export { NoteSummaries, SUMMARY_DATABASE, textDigest } from './note-summaries';
export type { StoreJournal, SummaryEntry } from './note-summaries';
/** The note's stored text, from its summary when that is sure, else from its records. */
export { storedNoteText } from './note-documents';
export * from './note-index';
export { isNoteId } from './note-id';
export { afterNextPaint, runWaitingWork } from './after-paint';
