// The writing assistant: its panel and shortcuts, its settings card, and the one controller
// behind them.
export { handleAssistShortcut } from './assist-shortcut';
export { assistController } from './assist-controller';
export { assistAvailable } from './client';
export { assistCommands, assistKeyHint } from './shortcuts';
export { default as AssistPanel } from './AssistPanel.svelte';
export { default as AssistSettingsCard } from './AssistSettingsCard.svelte';
