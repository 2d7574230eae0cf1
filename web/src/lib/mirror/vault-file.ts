// The text of a note's file in the vault: frontmatter with the note's id and creation time
// (and whatever keys other programs added), then the note's Markdown unchanged.
import { exportFileName } from '$lib/notes';

export interface ParsedMirrorFile {
	body: string;
	/** The raw lines between the dashes; empty without frontmatter. */
	frontmatter: string;
	data: Record<string, string>;
}

const FRONTMATTER = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n)?/;
const ENTRY = /^([^:#]+):\s*(.*)$/;
const OWN_KEY = /^\s*(?:id|created):/;

export function parseMirroredMarkdown(text: string): ParsedMirrorFile {
	const match = FRONTMATTER.exec(text);
	if (!match) return { body: text, frontmatter: '', data: {} };
	const data: Record<string, string> = {};
	for (const line of match[1].split(/\r?\n/)) {
		const entry = ENTRY.exec(line);
		if (!entry) continue;
		data[entry[1].trim()] = entry[2].trim().replace(/^["']/, '').replace(/["']$/, '');
	}
	return { body: text.slice(match[0].length), frontmatter: match[1], data };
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
	const head = [`id: ${id}`, `created: ${createdAt}`, ...keptLines(savedFrontmatter)]
		.join('\n')
		.trim();
	return `---\n${head}\n---\n${text}`;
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
