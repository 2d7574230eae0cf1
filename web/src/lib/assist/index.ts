export { handleAssistShortcut } from './assist-shortcut';
export { default as AssistPanel } from './AssistPanel.svelte';
export { default as AssistSettingsCard } from './AssistSettingsCard.svelte';

/** Whether the assistant can run here (the shell's commands are present). */
export function assistAvailable(): boolean {
	return false;
}
