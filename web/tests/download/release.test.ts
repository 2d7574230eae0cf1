// What the download page offers and which checksum text it trusts enough to show.
import { describe, expect, it } from 'vitest';
import { checksumUrl, fetchPublishedDigest, installerUrl, publishedDigest } from '$lib/download';

const DIGEST = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';

describe('publishedDigest', () => {
	it.each([
		['the digest alone', DIGEST, DIGEST],
		['digest, two blanks and the file name', `${DIGEST}  Tavelo_0.12.5_universal.dmg\n`, DIGEST],
		[
			'upper-case hex, tabs and blank lines around',
			`\n\t${DIGEST.toUpperCase()}\t*file\n`,
			DIGEST.toUpperCase()
		],
		['a host’s start page instead of the file', '<!doctype html><html lang="en">…</html>', ''],
		['one digit short', DIGEST.slice(1), ''],
		['one digit too many', DIGEST + '0', ''],
		['a non-hex letter', 'g' + DIGEST.slice(1), ''],
		['an empty file', '   \n', '']
	])('%s', (_, text, shown) => {
		expect(publishedDigest(text)).toBe(shown);
	});
});

it('names the installer and its checksum file after the desktop release', () => {
	expect(installerUrl()).toBe('/download/Tavelo_0.12.5_universal.dmg');
	expect(checksumUrl()).toBe('/download/Tavelo_0.12.5_universal.dmg.sha256');
});

describe('fetchPublishedDigest', () => {
	const answering = (response: Response | Error): typeof fetch =>
		(async (input: RequestInfo | URL) => {
			expect(String(input)).toBe(checksumUrl());
			if (response instanceof Error) throw response;
			return response;
		}) as typeof fetch;

	it.each([
		['a published checksum', new Response(`${DIGEST}  name\n`), DIGEST],
		['a 404 with a digest-looking body', new Response(DIGEST, { status: 404 }), ''],
		['no network', new TypeError('Failed to fetch'), '']
	])('%s', async (_, response, shown) => {
		expect(await fetchPublishedDigest(answering(response))).toBe(shown);
	});
});
