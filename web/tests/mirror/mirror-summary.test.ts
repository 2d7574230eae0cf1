// The texts of the Local files controls.
import { describe, expect, it } from 'vitest';

import {
	failureText,
	mirrorAllSummary,
	reconcileSummary,
	removedWarning
} from '$lib/mirror/mirror-summary';

describe('reconcileSummary', () => {
	it.each([
		[0, 0, 0, 'Your notes and the folder are up to date.'],
		[1, 0, 2, 'Added 1 note from the folder and saved 2 notes to the folder.'],
		[
			2,
			1,
			3,
			'Added 2 notes from the folder, picked up edits to 1 note and saved 3 notes to the folder.'
		],
		[0, 4, 0, 'Picked up edits to 4 notes.'],
		[0, 0, 1, 'Saved 1 note to the folder.']
	])('%i imported, %i ingested, %i emitted', (imported, ingested, emitted, text) => {
		expect(reconcileSummary({ imported, ingested, emitted })).toBe(text);
	});
});

it.each([
	[0, 'No notes to save yet.'],
	[1, 'Saved 1 note to the folder.'],
	[5, 'Saved 5 notes to the folder.']
])('mirror all of %i', (count, text) => expect(mirrorAllSummary(count)).toBe(text));

it.each([
	[1, '1 file was removed from the folder outside Tavelo. The note is still here.'],
	[3, '3 files were removed from the folder outside Tavelo. The notes are still here.']
])('%i removed', (count, text) => expect(removedWarning(count)).toBe(text));

it('shows an error object’s message, and the fallback for the shell’s plain texts', () => {
	expect(failureText(new Error('Disk full'))).toBe('Disk full');
	expect(failureText('Mirror vault is not configured')).toBe('Couldn’t sync with the folder.');
});
