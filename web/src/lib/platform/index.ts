export { Channel, SHELL_UNAVAILABLE, invoke, listen } from './bridge';
export type { EventDelivery, ShellHandler, ShellRequest, TaveloBridge, Unlisten } from './bridge';
export { default as TopBar } from './TopBar.svelte';
export { default as WindowCloseButton } from './WindowCloseButton.svelte';
