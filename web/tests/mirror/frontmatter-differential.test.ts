// The page and the shell read a note file's id the same way, on every input: generated
// frontmatter goes through the page's reader and the shell's own (its test program).
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { frontmatterId, parseMirroredMarkdown } from '$lib/mirror/vault-file';

const probe = fileURLToPath(
	new URL('../../../build/desktop/tests/frontmatter_probe', import.meta.url)
);

function random(seed: number): () => number {
	let s = seed >>> 0;
	return () => {
		s = (s * 1664525 + 1013904223) >>> 0;
		return s / 2 ** 32;
	};
}

const parts = [
	'---',
	'--- ',
	'-- -',
	'id',
	' id',
	'id ',
	'ID',
	'#id',
	':',
	': ',
	'"',
	"'",
	'""',
	' ',
	'\t',
	'\u00a0',
	'\u2003',
	'\ufeff',
	'\r',
	'\n',
	'\r\n',
	'f00dbabe-1111-4222-8333-444455556666',
	'x',
	'created: 2024',
	'tags: keep-me',
	'é',
	'😀'
];

function generated(next: () => number): string {
	const lines: string[] = [next() < 0.8 ? '---' : parts[Math.floor(next() * parts.length)]];
	const count = Math.floor(next() * 5);
	for (let i = 0; i < count; i++) {
		let line = '';
		const length = 1 + Math.floor(next() * 6);
		for (let k = 0; k < length; k++) line += parts[Math.floor(next() * parts.length)];
		if (next() < 0.5) line = `id:${line}`;
		lines.push(line);
	}
	if (next() < 0.8) lines.push('---');
	const text = lines.join(next() < 0.7 ? '\n' : '\r\n') + (next() < 0.5 ? '\nBody' : '');
	return next() < 0.1 ? `\ufeff${text}` : text;
}

describe('the page and the shell read the same frontmatter id', () => {
	it.skipIf(!existsSync(probe))('on 3000 generated frontmatters', () => {
		const next = random(26);
		const texts = Array.from({ length: 3000 }, () => generated(next));
		texts.push('---\nid: f00dbabe-1111-4222-8333-444455556666\nid: victim\n---\n');
		texts.push('\ufeff---\nid: "a"\n---\nb');
		const shell = JSON.parse(execFileSync(probe, { input: JSON.stringify(texts) }).toString()) as (
			string | null
		)[];
		const differing = texts
			.map((text, i) => ({ text, page: frontmatterId(text), shell: shell[i] }))
			.filter(({ page, shell }) => page !== shell);
		expect(differing).toEqual([]);
		// The body the page reads starts where the shell's frontmatter ends.
		for (const text of texts) {
			if (frontmatterId(text) !== null)
				expect(parseMirroredMarkdown(text).data.id).toBe(frontmatterId(text));
		}
	});
});
