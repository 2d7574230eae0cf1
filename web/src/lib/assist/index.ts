export { handleAssistShortcut } from './assist-shortcut';
export { default as AssistPanel } from './AssistPanel.svelte';
