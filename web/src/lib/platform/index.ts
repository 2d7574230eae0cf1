export { Channel, SHELL_UNAVAILABLE, invoke, listen } from './bridge';
export type { EventDelivery, ShellHandler, ShellRequest, TaveloBridge, Unlisten } from './bridge';
export { default as WindowCloseButton } from './WindowCloseButton.svelte';
export { desktopOs, isDesktop, isLinux, isMobile, platformFacts } from './platform';
export type { DesktopOs, NavigatorLike, PlatformFacts } from './platform';
export { loadStore } from './store';
export { startWindowDrag } from './window-drag';
export type { Store, StoreLoader, StoreOptions } from './store';
export { closeOnBackdropClick } from './dialog-backdrop';
