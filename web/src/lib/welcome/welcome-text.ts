// The built-in text of the welcome note. Its exact characters decide the seed update (see
// welcome-seed.ts), so any edit here gives every device a new, different seed.
import { titleFromMarkdown } from '$lib/notes';

/** The call to download the desktop app, which the preview leaves out. */
export const welcomeDownloadCta = '[Download for Mac](/download){data-cta=secondary}';

const startCta = '[Start a new note](/notes/new){data-cta=primary}';

const lines = [
	'Tavelo',
	'# Write markdown together',
	'## A real-time, collaborative editor for humans',
	'',
	startCta,
	welcomeDownloadCta,
	'',
	'Markdown has become the place where people think, and more and more often it is',
	'shared with an AI. Letting another person in usually means cloud lock-in, a heavy',
	'application, or a collaboration that stops being Markdown somewhere along the way.',
	'Tavelo keeps your notes as plain `.md` files on your own machine and lets other',
	'people write in them with you.',
	'',
	'## Your notes, now with other people',
	'',
	'**Local-first by default**  ',
	"Your notes live on your machine, not on somebody else's server.",
	'They open instantly and keep working when the network does',
	'not.',
	'',
	'**Real markdown, all the way down**  ',
	'Plain, portable text. Switch between raw and rendered whenever you',
	'like, and open the same file in any other editor.',
	'',
	'**Collaboration that feels immediate**  ',
	'See who is in the note and watch their edits land as they type.',
	'Share a note and set who may edit it, without giving up offline',
	'work.',
	'',
	'**Light web, real desktop**  ',
	'The desktop app keeps a folder of `.md` files in sync on your disk;',
	'the web version loads light, with nothing to install.',
	'',
	'## Stop writing alone',
	'',
	startCta,
	welcomeDownloadCta
];

export const welcomeMarkdown = lines.map((line) => line + '\n').join('');

export const welcomeTitle = titleFromMarkdown(welcomeMarkdown);
