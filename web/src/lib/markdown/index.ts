export {
	markdownRenderer,
	normalizeDefinitionMarkers,
	renderMarkdown,
	renderMarkdownTrusted,
	warmMarkdown
} from './render';
export { default as NotePreview } from './NotePreview.svelte';
export { fillRun, previewRuns, runLine } from './preview-groups';
