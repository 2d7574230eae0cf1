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

/** The relay's route for profile pictures: uploads go there, and each picture is served below it. */
export const PICTURE_PATH = '/api/profile-picture';

/**
 * A profile picture's address as an image source, or null unless it is a picture the relay
 * itself serves. A profile or a peer's presence may carry any address, and showing one from
 * another host would tell that host who looked.
 */
export function relayPicture(value: unknown, origin?: string): string | null {
	if (typeof value !== 'string' || value === '') return null;
	try {
		const url = new URL(value);
		const picture = url.pathname.slice(PICTURE_PATH.length + 1);
		const fromRelay =
			url.origin === (origin ?? apiOrigin()) &&
			url.username === '' &&
			url.password === '' &&
			url.pathname.startsWith(`${PICTURE_PATH}/`) &&
			picture !== '' &&
			!picture.includes('/');
		return fromRelay ? url.href : null;
	} catch {
		return null;
	}
}
