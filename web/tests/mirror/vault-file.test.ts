// The vault file text: what the mirror writes, how it reads a file back, and the file stems.
import { describe, expect, it } from 'vitest';

import { formatMirrorFile, mirrorFileStem, parseMirroredMarkdown } from '$lib/mirror/vault-file';

const CREATED = '2024-05-01T09:30:00.000Z';

describe('formatMirrorFile', () => {
	it.each([
		['no saved frontmatter', '', ['---', 'id: abc', `created: ${CREATED}`, '---', 'Hello']],
		[
			'keys of other programs follow, blank lines among them kept',
			'id: old\ntags: a\n\naliases: b',
			['---', 'id: abc', `created: ${CREATED}`, 'tags: a', '', 'aliases: b', '---', 'Hello']
		],
		[
			'only blank lines left',
			'\n  \r\n',
			['---', 'id: abc', `created: ${CREATED}`, '---', 'Hello']
		],
		[
			'old id and created lines, indented or with CRLF, are dropped',
			'  id: x\r\ncreated: y\r\ntitle: z',
			['---', 'id: abc', `created: ${CREATED}`, 'title: z', '---', 'Hello']
		]
	])('%s', (_, saved, lines) => {
		expect(formatMirrorFile('abc', CREATED, saved, 'Hello')).toBe(lines.join('\n'));
	});

	it('keeps a byte-order mark the file started with', () => {
		const { frontmatter, body } = parseMirroredMarkdown('\uFEFF---\nid: x\ntags: a\n---\nHello');
		expect(formatMirrorFile('abc', CREATED, frontmatter, body)).toBe(
			`\uFEFF---\nid: abc\ncreated: ${CREATED}\ntags: a\n---\nHello`
		);
	});

	it('reads back as the same id, creation time, kept keys and body', () => {
		const text = formatMirrorFile('abc', CREATED, 'tags: a', '---\nnot frontmatter\n');
		expect(parseMirroredMarkdown(text)).toEqual({
			body: '---\nnot frontmatter\n',
			frontmatter: `id: abc\ncreated: ${CREATED}\ntags: a`,
			data: { id: 'abc', created: CREATED, tags: 'a' }
		});
	});
});

describe('parseMirroredMarkdown', () => {
	it.each([
		[
			'single-quoted value',
			"---\ntitle: 'Plan'\n---\nBody",
			{ body: 'Body', frontmatter: "title: 'Plan'", data: { title: 'Plan' } }
		],
		[
			'no closing dashes',
			'---\nid: abc\nBody',
			{ body: '---\nid: abc\nBody', frontmatter: '', data: {} }
		],
		['no frontmatter', 'Body\n---\n', { body: 'Body\n---\n', frontmatter: '', data: {} }],
		[
			'keys with "#" are skipped',
			'---\n#tag: x\nid: abc\n---\n',
			{ body: '', frontmatter: '#tag: x\nid: abc', data: { id: 'abc' } }
		],
		[
			'double-quoted id, one quote off each end',
			'---\nid: "abc"\nname: ""x""\n---\nB',
			{ body: 'B', frontmatter: 'id: "abc"\nname: ""x""', data: { id: 'abc', name: '"x"' } }
		],
		[
			'CRLF line ends; the first id wins, as the shell reads it',
			'---\r\nid: a\r\nid: b\r\n---\r\nBody\r\n',
			{ body: 'Body\r\n', frontmatter: 'id: a\r\nid: b', data: { id: 'a' } }
		],
		[
			'one empty line between the dashes',
			'---\n\n---\nBody',
			{ body: 'Body', frontmatter: '', data: {} }
		],
		[
			'a line of dashes with more on it closes nothing',
			'---\nid: a\n--- rest\nBody',
			{ body: '---\nid: a\n--- rest\nBody', frontmatter: '', data: {} }
		],
		[
			'after a byte-order mark, which is kept for writing the file back',
			'\uFEFF---\nid: a\n---\nBody',
			{ body: 'Body', frontmatter: '\uFEFFid: a', data: { id: 'a' } }
		],
		[
			'dashes right after dashes are an empty frontmatter, as the shell reads it',
			'---\n---\nB',
			{ body: 'B', frontmatter: '', data: {} }
		]
	])('%s', (_, text, parsed) => {
		expect(parseMirroredMarkdown(text)).toEqual(parsed);
	});
});

describe('mirrorFileStem', () => {
	it.each([
		['Meeting Notes: Q3 / Plan', 'meeting-notes-q3-plan'],
		['Café déjà vu', 'caf-dj-vu'],
		['---', 'note'],
		['', 'untitled'],
		['../../etc/passwd', 'etc-passwd'],
		['..', 'note'],
		['.hidden.', 'hidden'],
		['a\u0000b', 'ab'],
		['日本語のメモ', 'note'],
		['Release v1.2_final', 'release-v1.2_final'],
		['x'.repeat(200), 'x'.repeat(80)]
	])('%j gives %j', (title, stem) => {
		const got = mirrorFileStem(title);
		expect(got).toBe(stem);
		// Always one plain path component of its own.
		expect(got).toMatch(/^[a-z0-9_][a-z0-9._-]*$/);
	});
});
