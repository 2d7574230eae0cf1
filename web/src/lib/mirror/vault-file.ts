// The text of a note's file in the vault: frontmatter with the note's id and creation time
// (and whatever keys other programs added), then the note's Markdown unchanged.
import { exportFileName } from '$lib/notes';

export interface ParsedMirrorFile {
	body: string;
	/**
	 * The raw lines between the dashes; empty without frontmatter. A file that starts with a
	 * byte-order mark has it here in front, so that writing the file back keeps it.
	 */
	frontmatter: string;
	data: Record<string, string>;
}

const BOM = '\uFEFF';
const FRONTMATTER = /^---\r?\n(?:([\s\S]*?)\r?\n)??---(?:\r?\n|$)/;
/** White space as Unicode's White_Space property has it, as the shell trims it. */
const SPACE = '\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000';
const TRIM = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g');

/**
 * The `id` of a file's frontmatter exactly as the shell reads it (it names the note's file
 * by it): the first `id:` line with a value, white space and quotation marks taken off.
 */
export function frontmatterId(text: string): string | null {
	const match = FRONTMATTER.exec(text.startsWith(BOM) ? text.slice(1) : text);
	if (!match) return null;
	for (const line of (match[1] ?? '').split('\n')) {
		const entry = line.endsWith('\r') ? line.slice(0, -1) : line;
		const colon = entry.indexOf(':');
		if (colon < 0 || entry.slice(0, colon).replace(TRIM, '') !== 'id') continue;
		const value = entry
			.slice(colon + 1)
			.replace(TRIM, '')
			.replace(/^"+|"+$/g, '')
			.replace(/^'+|'+$/g, '');
		if (value !== '') return value;
	}
	return null;
}
const ENTRY = /^([^:#]+):\s*(.*)$/;
const OWN_KEY = /^\s*(?:id|created):/;

export function parseMirroredMarkdown(text: string): ParsedMirrorFile {
	const bom = text.startsWith(BOM);
	const rest = bom ? text.slice(1) : text;
	const match = FRONTMATTER.exec(rest);
	if (!match) return { body: text, frontmatter: '', data: {} };
	const data: Record<string, string> = {};
	for (const line of (match[1] ?? '').split(/\r?\n/)) {
		const entry = ENTRY.exec(line);
		if (!entry) continue;
		data[entry[1].trim()] = entry[2].trim().replace(/^["']/, '').replace(/["']$/, '');
	}
	const id = frontmatterId(text);
	if (id === null) delete data.id;
	else data.id = id;
	return {
		body: rest.slice(match[0].length),
		frontmatter: (bom ? BOM : '') + (match[1] ?? ''),
		data
	};
}

/** The lines of a file's frontmatter that other programs own: everything but `id` and `created`. */
function keptLines(frontmatter: string): string[] {
	const lines = frontmatter.split(/\r?\n/).filter((line) => !OWN_KEY.test(line));
	return lines.every((line) => line.trim() === '') ? [] : lines;
}

export function formatMirrorFile(
	id: string,
	createdAt: string,
	savedFrontmatter: string,
	text: string
): string {
	const bom = savedFrontmatter.startsWith(BOM);
	const saved = bom ? savedFrontmatter.slice(1) : savedFrontmatter;
	const head = [`id: ${id}`, `created: ${createdAt}`, ...keptLines(saved)].join('\n').trim();
	return `${bom ? BOM : ''}---\n${head}\n---\n${text}`;
}

/** The stem of the file name the mirror asks for: one plain path component, never empty. */
export function mirrorFileStem(title: string): string {
	const stem = exportFileName(title === '' ? 'Untitled' : title)
		.toLowerCase()
		.replace(/[^a-z0-9\s._-]/g, '')
		.replace(/\s+/g, '-')
		.replace(/-+/g, '-')
		.replace(/^[-.]+|[-.]+$/g, '');
	return stem === '' ? 'note' : stem;
}
