// Full-text search over the notes: the index, what keeps it current, the search dialog, and the
// matching the note page uses to reveal a hit.
export { default as SearchDialog } from './SearchDialog.svelte';
export {
	acquireSearchIndex,
	onIndexedNoteRemoved,
	onSearchIndexChange,
	scheduleSearchUpdate,
	searchIndex,
	searchIndexReady,
	searchNow
} from './note-search';
export { FIND_LIMIT, SEARCH_LIMIT, SearchIndex } from './search-index';
export { PageSearchStore } from './search-store';
export type { KeptNote, SearchStore } from './search-store';
export type { FindHit, IndexedNote, SearchHit } from './search-index';
export { buildSnippet, findMatch, foldTerm, highlightSegments } from './terms';
export type { Segment, TextRange } from './terms';
