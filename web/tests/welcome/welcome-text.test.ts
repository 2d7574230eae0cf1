// The welcome note's pure parts: its text, its ids, the cut of the download lines and the
// repair of a doubled text.
import * as Y from 'yjs';
import { describe, expect, it } from 'vitest';

import {
	isWelcomeNoteId,
	stripWelcomeCta,
	welcomeDownloadCta,
	welcomeMarkdown,
	welcomeNoteId,
	welcomeNoteIdForUser,
	welcomeTitle
} from '$lib/welcome';
import { repairDoubledWelcomeText, seedClientId } from '$lib/welcome/welcome-seed';

const start = '[Start a new note](/notes/new){data-cta=primary}';

describe('the welcome text', () => {
	it('has its 37 lines, the heading that names it and the two calls to download', () => {
		const lines = welcomeMarkdown.split('\n');
		expect(lines.pop()).toBe(''); // every line ends with a line feed
		expect(lines).toHaveLength(37);
		expect(welcomeMarkdown).not.toContain('\r');
		expect(lines.slice(0, 6)).toEqual([
			'Tavelo',
			'# Write markdown together',
			'## A real-time, collaborative editor for humans',
			'',
			start,
			welcomeDownloadCta
		]);
		expect(lines.slice(33)).toEqual(['## Stop writing alone', '', start, welcomeDownloadCta]);
		expect(welcomeDownloadCta).toHaveLength(49);
		expect(welcomeTitle).toBe('Write markdown together');
	});

	it('seeds with a non-zero 31-bit client id that follows every character', () => {
		const id = seedClientId(welcomeMarkdown);
		expect(id).toBeGreaterThan(0);
		expect(id).toBeLessThan(2 ** 31);
		expect(seedClientId(welcomeMarkdown.replace('humans', 'Humans'))).not.toBe(id);
		// FNV-1a of nothing is its offset basis, 2166136261, whose low 31 bits are these.
		expect(seedClientId('')).toBe(2166136261 & 0x7fffffff);
	});
});

describe('welcome ids', () => {
	it('derives one version-5 id per user, the same every time, and knows it once derived', async () => {
		const a = await welcomeNoteIdForUser('user-a');
		expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		expect(await welcomeNoteIdForUser('user-a')).toBe(a);
		expect(await welcomeNoteIdForUser('user-b')).not.toBe(a);
		expect(a).not.toBe(welcomeNoteId);
		expect(isWelcomeNoteId(a)).toBe(true);
		expect(isWelcomeNoteId(welcomeNoteId)).toBe(true);
		expect(isWelcomeNoteId('3f1c2b9e-0000-4000-8000-000000000000')).toBe(false);
	});

	it('shares one derivation between callers that ask at once', () => {
		expect(welcomeNoteIdForUser('user-c')).toBe(welcomeNoteIdForUser('user-c'));
	});
});

describe('stripWelcomeCta', () => {
	const cta = welcomeDownloadCta;
	it.each([
		['a line with its line feed', `a\n${cta}\nb\n`, 'a\nb\n'],
		['a last line without line feed takes the one before', `a\n${cta}`, 'a'],
		['CR LF after it goes as a pair', `a\r\n${cta}\r\nb`, 'a\r\nb'],
		['CR LF before a last line goes as a pair', `a\r\n${cta}`, 'a'],
		['inside a line only its own characters', `a ${cta} b`, 'a  b'],
		['two in a row', `${cta}\n${cta}\nz`, 'z'],
		['the text alone', cta, ''],
		['no call at all', 'plain\n', 'plain\n']
	])('%s', (_, text, expected) => {
		expect(stripWelcomeCta(welcomeNoteId, text)).toBe(expected);
	});

	it('leaves the start button right before the blank line on the welcome text', () => {
		const shown = stripWelcomeCta(welcomeNoteId, welcomeMarkdown);
		expect(shown).not.toContain(cta);
		expect(shown.split('\n')).toHaveLength(36);
		expect(shown).toContain(`humans\n\n${start}\n\nMarkdown`);
		expect(shown.endsWith(`alone\n\n${start}\n`)).toBe(true);
	});

	it('gives any other note its text unchanged', () => {
		expect(stripWelcomeCta('some-other-note', welcomeMarkdown)).toBe(welcomeMarkdown);
	});
});

describe('repairDoubledWelcomeText', () => {
	const twice = (s: string) => s + s;
	it.each([
		['two copies of the welcome text', twice(welcomeMarkdown), welcomeMarkdown],
		['two copies of any text that starts like it', twice('Tavelo\nhi\n'), 'Tavelo\nhi\n'],
		[
			'halves that differ in one character',
			'Tavelo\nab' + 'Tavelo\nac',
			'Tavelo\nab' + 'Tavelo\nac'
		],
		['an odd length', twice('Tavelo\nx') + '!', twice('Tavelo\nx') + '!'],
		['two copies of another text', twice('Notes\n'), twice('Notes\n')],
		['nothing', '', '']
	])('%s', (_, before, after) => {
		const text = new Y.Doc().getText('content');
		text.insert(0, before);
		repairDoubledWelcomeText(text);
		expect(text.toString()).toBe(after);
	});
});
