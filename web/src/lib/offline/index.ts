// The browser build's offline cache: the rules its service worker follows.
export {
	CACHE_PREFIX,
	OFFLINE_NOT_CACHED,
	cacheName,
	fallsBackToStart,
	keepsInCache,
	passesBy,
	precacheList
} from './offline-cache';
export type { RequestFacts } from './offline-cache';
