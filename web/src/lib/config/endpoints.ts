import { DEFAULT_SYNC_URL, PUBLIC_SYNC_URL } from './index';

/** The relay's WebSocket address; empty when the build has no relay. */
export function syncUrl(): string {
	return PUBLIC_SYNC_URL || DEFAULT_SYNC_URL;
}

function pageOrigin(): string {
	return typeof window === 'undefined' ? 'http://127.0.0.1' : window.location.origin;
}

/**
 * The origin of the relay's REST API: the relay URL with its WebSocket scheme turned into the
 * matching HTTP one, resolved against the page so a relative relay URL works, path dropped.
 */
export function apiOrigin(url: string = syncUrl(), base: string = pageOrigin()): string {
	return new URL(url.replace(/^ws/i, 'http'), base).origin;
}
