export { createPresence, presenceColor, presenceName, presenceUser } from './presence';
export type { Presence, PresenceUser } from './presence';
export { initialOf, peersOf, safeColor, safeImage } from './peers';
export type { PresencePeer } from './peers';
export { PresencePeers } from './presence-peers.svelte';
export { default as PresenceAvatars } from './PresenceAvatars.svelte';
