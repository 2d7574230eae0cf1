// The welcome text as one collaborative update that is the same on every device: written by
// the same client id in one insertion, so two devices that seed it and then sync hold one copy.
import * as Y from 'yjs';
import { CONTENT } from '$lib/notes';
import { welcomeMarkdown } from './welcome-text';

/** FNV-1a over the UTF-16 code units of the text, kept to a non-zero 31-bit client id. */
export function seedClientId(text: string): number {
	let h = 2166136261;
	for (let i = 0; i < text.length; i++) {
		h ^= text.charCodeAt(i);
		h = Math.imul(h, 16777619) >>> 0;
	}
	return h & 2147483647 || 1;
}

function seedUpdate(text: string): Uint8Array {
	const doc = new Y.Doc();
	doc.clientID = seedClientId(text);
	doc.getText(CONTENT).insert(0, text);
	const update = Y.encodeStateAsUpdate(doc);
	doc.destroy();
	return update;
}

export const welcomeSeedUpdate: Uint8Array = seedUpdate(welcomeMarkdown);

/**
 * Two copies of the welcome text one after the other (two devices that each wrote it before the
 * seed was the same everywhere) become one again.
 */
export function repairDoubledWelcomeText(text: Y.Text): void {
	const value = text.toString();
	if (value === '' || value.length % 2 !== 0) return;
	const half = value.length / 2;
	if (value.slice(0, half) === value.slice(half) && value.startsWith('Tavelo\n')) {
		text.delete(half, half);
	}
}
