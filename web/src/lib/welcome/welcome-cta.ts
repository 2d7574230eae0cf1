// The welcome note's call to download the desktop app, left out of what the note shows.
import { isWelcomeNoteId } from './welcome-id';
import { welcomeDownloadCta } from './welcome-text';

/** Where each download line sits, with one line end of its own (after it, else before it). */
function ctaRanges(text: string): Array<[number, number]> {
	const ranges: Array<[number, number]> = [];
	let from = 0;
	for (;;) {
		let start = text.indexOf(welcomeDownloadCta, from);
		if (start < 0) return ranges;
		let end = start + welcomeDownloadCta.length;
		if (text.startsWith('\r\n', end)) end += 2;
		else if (text[end] === '\n') end += 1;
		else if (start >= 2 && text.startsWith('\r\n', start - 2)) start -= 2;
		else if (start >= 1 && text[start - 1] === '\n') start -= 1;
		ranges.push([start, end]);
		from = end;
	}
}

/** The text a welcome note shows: its download lines cut out. Any other note's text as it is. */
export function stripWelcomeCta(noteId: string, markdown: string): string {
	if (!isWelcomeNoteId(noteId)) return markdown;
	let text = markdown;
	for (const [start, end] of ctaRanges(markdown).reverse()) {
		text = text.slice(0, start) + text.slice(end);
	}
	return text;
}
