// The other clients present on one note, as the note page shows them. Everything here comes
// from peers, so nothing is taken on trust: a name must be text, a colour must look like one,
// and a picture must be one the relay serves.
import { relayPicture } from '$lib/config/endpoints';
import type { Presence } from './presence';

export interface PresencePeer {
	clientId: number;
	name: string;
	color: string;
	image: string | null;
}

/** Shown for a peer whose colour is not one we are willing to put into a style. */
export const FALLBACK_COLOR = 'hsl(0 0% 55%)';

// Hex, the functional notations with plain numeric arguments, and colour keywords: nothing
// that could carry a url() or a second declaration.
const COLOR = /^(?:#[0-9a-f]{3,8}|(?:rgba?|hsla?)\([0-9.,%\s/+-]{1,60}\)|[a-z]{3,20})$/i;

export function safeColor(value: unknown): string {
	return typeof value === 'string' && COLOR.test(value.trim()) ? value.trim() : FALLBACK_COLOR;
}

export function safeImage(value: unknown): string | null {
	return relayPicture(value);
}

export function peersOf(presence: Presence): PresencePeer[] {
	const peers: PresencePeer[] = [];
	for (const [clientId, state] of presence.getStates()) {
		if (clientId === presence.clientID) continue;
		const user: unknown = state?.user;
		if (typeof user !== 'object' || user === null) continue;
		const { name, color, image } = user as Record<string, unknown>;
		if (typeof name !== 'string' || name === '') continue;
		peers.push({ clientId, name, color: safeColor(color), image: safeImage(image) });
	}
	return peers;
}

/** The letter on an avatar without a picture: the name's first character, whole. */
export function initialOf(name: string): string {
	const first = name.trim().codePointAt(0);
	return first === undefined ? '?' : String.fromCodePoint(first).toUpperCase();
}
