// Sanitised rendering a top-level chunk at a time, remembered by the chunk's source text, so
// that the preview of a long note re-renders only what an edit touched and showing the same text
// again renders nothing. The output is byte for byte the whole-document rendering: the text is
// parsed into blocks whole (which fixes where blocks start and gathers reference and footnote
// definitions), only the chunks not remembered run the inline rules and later core rules,
// together and in document order, and each is rendered on its own; a chunk that refers to
// footnotes is never remembered, as its numbers depend on the rest of the note.
import type { Env, MarkdownIt, StateCore, Token } from 'markdown-it';

/** Renderer environment: what the block parse gathers, and the stamp prefix of chunk rendering. */
interface ChunkEnv extends Env {
	sourceLinePrefix?: string;
}

interface Chunk {
	/** Index of its first block token, and one past its last. */
	from: number;
	to: number;
	line: number;
	key: string;
	/** Footnote references and definitions tie a chunk to the rest: it is rendered every time. */
	footnotes: boolean;
}

/** A sanitised chunk cut at its source-line stamps, which are relative to the chunk's first line. */
interface Rendered {
	parts: string[];
	lines: number[];
	size: number;
	/** The last render that used it. */
	used: number;
}

/** Closes each chunk in the stream of chunks rendered together. */
export const CHUNK_BREAK = 'chunk_break';

const BLANK = /^[ \t]*$/;
// A paragraph made of an attribute block applies it to the block before it.
const ATTRIBUTE_PARAGRAPH = /^[ \t]*\{/;
const NULL = /\0/g;
// Random, so that no note can write a stamp of its own into the text.
const PREFIX = `sl${Math.random().toString(36).slice(2, 12)}-`;
const STAMP = new RegExp(`data-source-line="${PREFIX}(\\d+)"`, 'g');
const SEPARATOR = `<hr data-chunk="${PREFIX}">`;
// Characters of source text kept, beyond the chunks of the text being rendered.
const BUDGET = 4 << 20;

export class BlockCache {
	private readonly chunks = new Map<string, Rendered>();
	private size = 0;
	private readonly referenceIds = new Map<string, number>();
	private lastReferenceId = 0;
	private generation = 0;

	constructor(private readonly md: MarkdownIt) {}

	/** `text` has had the pre-pass; line breaks are line feeds. */
	render(text: string, sanitize: (html: string) => string): string {
		const md = this.md;
		const source = text.replace(NULL, '\uFFFD');
		const env: ChunkEnv = {};
		const tokens: Token[] = [];
		md.block.parse(source, md, env, tokens);
		const chunks = this.split(source, tokens, this.referencesId(env));

		// The chunks to render run the remaining core rules as one stream, each closed by a
		// break, so that footnotes are numbered in document order and gathered at the end.
		const pending: Chunk[] = [];
		const stream: Token[] = [];
		const state = new md.core.State('', md, env);
		for (const chunk of chunks) {
			if (!chunk.footnotes && this.chunks.has(chunk.key)) continue;
			pending.push(chunk);
			for (let i = chunk.from; i < chunk.to; i++) stream.push(tokens[i]);
			stream.push(new state.Token(CHUNK_BREAK, '', 0));
		}
		const fresh = new Map<Chunk, Rendered>();
		let tail = '';
		if (pending.length > 0) {
			env.sourceLinePrefix = PREFIX;
			state.tokens = stream;
			// Block parsing of the empty source adds nothing: the stream is already parsed.
			md.core.process(state);
			const out = state.tokens;
			// Rendered apart, sanitised in one go: one parse of many small pieces costs far less
			// than a parse each. What follows the last break is the footnote section.
			const pieces: string[] = [];
			let start = 0;
			for (let i = 0; i < out.length; i++) {
				if (out[i].type !== CHUNK_BREAK) continue;
				pieces.push(md.renderer.render(out.slice(start, i), md.options, env));
				start = i + 1;
			}
			pieces.push(md.renderer.render(out.slice(start), md.options, env));
			let clean = sanitize(pieces.join(SEPARATOR)).split(SEPARATOR);
			// Only a note that holds the separator itself can cut the result differently.
			if (clean.length !== pieces.length) clean = pieces.map(sanitize);
			pending.forEach((chunk, k) => fresh.set(chunk, cut(clean[k], chunk.line)));
			tail = clean[pending.length];
		}

		const generation = ++this.generation;
		const html: string[] = [];
		for (const chunk of chunks) {
			let rendered = fresh.get(chunk);
			if (rendered) {
				if (!chunk.footnotes) this.remember(chunk.key, rendered);
			} else rendered = this.chunks.get(chunk.key)!;
			rendered.used = generation;
			html.push(rendered.parts[0]);
			for (let k = 0; k < rendered.lines.length; k++)
				html.push(`data-source-line="${chunk.line + rendered.lines[k]}"`, rendered.parts[k + 1]);
		}
		html.push(tail);
		this.trim(generation);
		return html.join('');
	}

	/**
	 * Chunks are runs of top-level blocks; a new one starts only after a blank line, and not at a
	 * paragraph of attributes. Nothing before a blank line changes how what follows it renders
	 * (a kicker sits directly on its heading), so a chunk renders the same wherever it stands.
	 * A chunk's key is its text up to the next chunk, the lines that render nothing (reference
	 * and footnote definitions, blank lines) included.
	 */
	private split(source: string, tokens: Token[], references: number): Chunk[] {
		const lineStarts = [0];
		for (let at = source.indexOf('\n'); at !== -1; at = source.indexOf('\n', at + 1))
			lineStarts.push(at + 1);
		const lineText = (line: number): string =>
			source.slice(
				lineStarts[line],
				line + 1 < lineStarts.length ? lineStarts[line + 1] - 1 : source.length
			);

		const starts: { from: number; line: number }[] = [];
		for (let i = 0; i < tokens.length; i++) {
			const token = tokens[i];
			if (token.level !== 0 || token.nesting === -1 || !token.map) continue;
			const line = token.map[0];
			if (starts.length === 0) starts.push({ from: 0, line: 0 });
			else if (
				BLANK.test(lineText(line - 1)) &&
				!(token.type === 'paragraph_open' && ATTRIBUTE_PARAGRAPH.test(lineText(line)))
			)
				starts.push({ from: i, line });
		}
		return starts.map(({ from, line }, k) => {
			const next = starts[k + 1];
			const text = source.slice(lineStarts[line], next ? lineStarts[next.line] : source.length);
			return {
				from,
				to: next ? next.from : tokens.length,
				line,
				key: references ? `${references}\0${text}` : text,
				footnotes: text.includes('[^') || text.includes('^[')
			};
		});
	}

	private remember(key: string, rendered: Rendered): void {
		if (this.chunks.has(key)) return;
		rendered.size = key.length;
		this.chunks.set(key, rendered);
		this.size += key.length;
	}

	/** Past the budget, drops the chunks least recently used, never those of the text just rendered. */
	private trim(generation: number): void {
		if (this.size <= BUDGET) return;
		const old = [...this.chunks].filter(([, rendered]) => rendered.used < generation);
		old.sort((a, b) => a[1].used - b[1].used);
		for (const [key, rendered] of old) {
			if (this.size <= BUDGET) break;
			this.chunks.delete(key);
			this.size -= rendered.size;
		}
	}

	/** Links resolve against the text's reference definitions: chunks are kept per set of them. */
	private referencesId(env: ChunkEnv): number {
		if (!env.references || Object.keys(env.references).length === 0) return 0;
		const signature = JSON.stringify(env.references);
		let id = this.referenceIds.get(signature);
		if (id === undefined) {
			// Ids are never reused, so forgetting signatures cannot mix up kept chunks.
			if (this.referenceIds.size >= 64) this.referenceIds.clear();
			id = ++this.lastReferenceId;
			this.referenceIds.set(signature, id);
		}
		return id;
	}
}

/** A sanitised chunk cut at its stamps, each read back relative to the chunk's first line. */
function cut(html: string, line: number): Rendered {
	const parts: string[] = [];
	const lines: number[] = [];
	let last = 0;
	for (const match of html.matchAll(STAMP)) {
		parts.push(html.slice(last, match.index));
		lines.push(Number(match[1]) - line);
		last = match.index + match[0].length;
	}
	parts.push(html.slice(last));
	return { parts, lines, size: 0, used: 0 };
}

/** The source-line stamp of a top-level block, as the chunk renderer reads it back. */
export function sourceLineStamp(state: StateCore, line: number): string {
	const prefix = (state.env as ChunkEnv).sourceLinePrefix;
	return prefix ? `${prefix}${line}` : String(line);
}
