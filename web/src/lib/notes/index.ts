// The notes area: the title rule and export, the local store of the
// collaborative documents, and the per-device index of notes and folders.
export { titleFromMarkdown, exportFileName } from './title';
export { exportMarkdown } from './export';
export { LocalStore, clearLocalDocument, noteDatabaseName } from './local-store';
export * from './note-index';
