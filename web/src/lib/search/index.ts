export { acquireSearchIndex } from './search-index';
export { default as SearchDialog } from './SearchDialog.svelte';
export { findMatch, scheduleSearchUpdate } from './note-search';
export type { TextRange } from './note-search';
