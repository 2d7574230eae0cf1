// The beginning of a note's shared text, enough for its title. Turning a 1 MB text into one
// string costs milliseconds every time, too much for every keystroke; the title only ever
// looks at the first lines.
import * as Y from 'yjs';
import { isSpace, titleFromMarkdown } from '$lib/notes';

/** Lines the title rule reads for headings; it reads on only to find the first filled line. */
const HEADING_LINES = 5;

/**
 * The text up to the end of the line where the title rule stops reading (or all of it):
 * `titleFromMarkdown` gives the same answer for it as for the whole text.
 */
export function textHead(text: Y.Text): string {
	const parts: string[] = [];
	let lineBreaks = 0;
	let filled = false;
	for (let item = text._start; item; item = item.right) {
		if (item.deleted || !(item.content instanceof Y.ContentString)) continue;
		const str = item.content.str;
		let end = -1;
		for (let i = 0; i < str.length; i++) {
			const c = str.charCodeAt(i);
			if (c === 0x0a) {
				lineBreaks++;
				if (lineBreaks >= HEADING_LINES && filled) {
					end = i;
					break;
				}
			} else if (!filled && !isSpace(c)) {
				filled = true;
			}
		}
		if (end >= 0) {
			parts.push(str.slice(0, end));
			break;
		}
		parts.push(str);
	}
	return parts.join('');
}

export const noteTitle = (text: Y.Text): string => titleFromMarkdown(textHead(text));
