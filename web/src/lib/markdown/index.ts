export {
	markdownRenderer,
	normalizeDefinitionMarkers,
	renderMarkdown,
	renderMarkdownTrusted
} from './render';
export { default as NotePreview } from './NotePreview.svelte';
