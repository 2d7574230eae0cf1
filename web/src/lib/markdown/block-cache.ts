// Sanitised rendering a top-level chunk at a time, remembered by the chunk's source text, so
// that the preview of a long note re-renders only what an edit touched and showing the same text
// again renders nothing. The output is byte for byte the whole-document rendering: the text is
// parsed into blocks whole (which fixes where blocks start and gathers reference and footnote
// definitions), only the chunks not remembered run the inline rules and later core rules,
// together and in document order, and each is rendered on its own; a chunk that refers to
// footnotes is never remembered, as its numbers depend on the rest of the note. The chunks
// need not be rendered all at once: a long note's preview asks for those on screen first.
import type { Env, MarkdownIt, StateCore, Token } from 'markdown-it';

/** Renderer environment: what the block parse gathers, and the stamp prefix of chunk rendering. */
interface ChunkEnv extends Env {
	sourceLinePrefix?: string;
}

export interface Chunk {
	/** Index of its first block token, and one past its last. */
	from: number;
	to: number;
	line: number;
	key: string;
	/**
	 * Footnote references and definitions tie a chunk to the rest: it is rendered again for each
	 * text, never kept.
	 */
	footnotes: boolean;
}

/** A sanitised chunk cut at its source-line stamps, which are relative to the chunk's first line. */
export interface Rendered {
	parts: string[];
	lines: number[];
	size: number;
	/** The last render that used it. */
	used: number;
}

/** A text's block parse: its tokens and what the parse gathered. */
export interface Parsed {
	tokens: Token[];
	env: Env;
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
	render(text: string, sanitize: (html: string) => string, parsed?: Parsed): string {
		const plan = this.plan(text, sanitize, parsed);
		return plan.html(0, plan.chunks.length);
	}

	/**
	 * The text parsed into blocks and cut into chunks, none rendered yet: each is rendered when
	 * asked for, or found here. `text` has had the pre-pass, and `parsed` is its block parse if
	 * the pre-pass made it.
	 */
	plan(text: string, sanitize: (html: string) => string, parsed?: Parsed): ChunkPlan {
		return new ChunkPlan(this, this.md, text, sanitize, parsed);
	}

	/** A chunk rendered before, now in use by the render of `generation`. */
	kept(key: string, generation: number): Rendered | undefined {
		const rendered = this.chunks.get(key);
		if (rendered) rendered.used = generation;
		return rendered;
	}

	remember(key: string, rendered: Rendered, generation: number): void {
		rendered.used = generation;
		if (this.chunks.has(key)) return;
		rendered.size = key.length;
		this.chunks.set(key, rendered);
		this.size += key.length;
	}

	nextGeneration(): number {
		return ++this.generation;
	}

	/** Past the budget, drops the chunks least recently used, never those of the text just rendered. */
	trim(generation: number): void {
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
	referencesId(env: ChunkEnv): number {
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

/**
 * Chunks are runs of top-level blocks; a new one starts only after a blank line, and not at a
 * paragraph of attributes. Nothing before a blank line changes how what follows it renders
 * (a kicker sits directly on its heading), so a chunk renders the same wherever it stands.
 * A chunk's key is its text up to the next chunk, the lines that render nothing (reference
 * and footnote definitions, blank lines) included.
 */
function split(
	source: string,
	lineStarts: number[],
	tokens: readonly Token[],
	references: number
): Chunk[] {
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

/**
 * A text's chunks, rendered as they are asked for: all that are asked for at once run the
 * remaining core rules as one stream, each closed by a break. The first stream also takes
 * every chunk that refers to footnotes, in document order, so that they are numbered as in the
 * whole text and their section gathered at its end; later streams hold none of them. What the
 * first stream took without being asked for waits, its rules run, to be rendered and sanitised
 * when it is.
 */
export class ChunkPlan {
	readonly source: string;
	readonly tokens: Token[];
	readonly chunks: readonly Chunk[];
	private readonly env: ChunkEnv;
	private readonly lineStarts = [0];
	private readonly rendered: (Rendered | undefined)[];
	/** Chunks whose rules have run, to be rendered. */
	private readonly processed = new Map<number, Token[]>();
	private readonly generation: number;
	/** The footnote section's tokens once the first stream has run, and then its rendering. */
	private tailTokens: Token[] | null = null;
	private tail: string | null = null;

	constructor(
		private readonly cache: BlockCache,
		private readonly md: MarkdownIt,
		text: string,
		private readonly sanitize: (html: string) => string,
		parsed?: Parsed
	) {
		const source = text.replace(NULL, '\uFFFD');
		this.source = source;
		if (parsed) ({ tokens: this.tokens, env: this.env } = parsed);
		else {
			this.tokens = [];
			this.env = {};
			md.block.parse(source, md, this.env, this.tokens);
		}
		for (let at = source.indexOf('\n'); at !== -1; at = source.indexOf('\n', at + 1))
			this.lineStarts.push(at + 1);
		this.chunks = split(source, this.lineStarts, this.tokens, cache.referencesId(this.env));
		this.rendered = new Array<Rendered | undefined>(this.chunks.length);
		this.generation = cache.nextGeneration();
	}

	/** Characters of source from the start of line `from` to the start of line `to`. */
	characters(from: number, to: number): number {
		const end = to < this.lineStarts.length ? this.lineStarts[to] : this.source.length;
		return end - this.lineStarts[from];
	}

	/** Renders the chunks of the ranges `[from, to)` that are not rendered yet, in one go. */
	render(ranges: Iterable<readonly [number, number]>): void {
		const wanted = new Set<number>();
		let withTail = false;
		for (const [from, to] of ranges) {
			for (let k = from; k < to; k++) wanted.add(k);
			withTail ||= to === this.chunks.length;
		}
		const first = this.tailTokens === null;
		const pending: number[] = [];
		// In document order; the first time through all of them, for the footnotes.
		for (const k of first ? this.chunks.keys() : [...wanted].sort((a, b) => a - b)) {
			const chunk = this.chunks[k];
			if (this.rendered[k] || this.processed.has(k)) continue;
			if (!wanted.has(k) && !(first && chunk.footnotes)) continue;
			const kept = chunk.footnotes ? undefined : this.cache.kept(chunk.key, this.generation);
			if (kept) this.rendered[k] = kept;
			else pending.push(k);
		}
		if (pending.length > 0 || first) this.process(pending, first);

		// Rendered apart, sanitised in one go: one parse of many small pieces costs far less
		// than a parse each.
		const md = this.md;
		const now = [...wanted].filter((k) => this.processed.has(k)).sort((a, b) => a - b);
		const pieces = now.map((k) => md.renderer.render(this.processed.get(k)!, md.options, this.env));
		const tail = withTail && this.tail === null;
		if (tail) pieces.push(md.renderer.render(this.tailTokens!, md.options, this.env));
		if (pieces.length === 0) return;
		let clean = this.sanitize(pieces.join(SEPARATOR)).split(SEPARATOR);
		// Only a note that holds the separator itself can cut the result differently.
		if (clean.length !== pieces.length) clean = pieces.map(this.sanitize);
		now.forEach((k, n) => {
			const chunk = this.chunks[k];
			const rendered = cut(clean[n], chunk.line);
			this.rendered[k] = rendered;
			this.processed.delete(k);
			if (!chunk.footnotes) this.cache.remember(chunk.key, rendered, this.generation);
		});
		if (tail) this.tail = clean[now.length];
		this.cache.trim(this.generation);
	}

	/** Runs the remaining core rules on the chunks `pending` (in document order) as one stream. */
	private process(pending: readonly number[], first: boolean): void {
		const md = this.md;
		const stream: Token[] = [];
		// Footnotes are taken from the first stream only: later ones have none to gather.
		const env: ChunkEnv = first ? this.env : { ...this.env, footnotes: undefined };
		const state = new md.core.State('', md, env);
		for (const k of pending) {
			const chunk = this.chunks[k];
			for (let i = chunk.from; i < chunk.to; i++) stream.push(this.tokens[i]);
			stream.push(new state.Token(CHUNK_BREAK, '', 0));
		}
		env.sourceLinePrefix = PREFIX;
		state.tokens = stream;
		// Block parsing of the empty source adds nothing: the stream is already parsed.
		md.core.process(state);
		const out = state.tokens;
		// What follows the last break is the footnote section.
		let start = 0;
		let n = 0;
		for (let i = 0; i < out.length; i++) {
			if (out[i].type !== CHUNK_BREAK) continue;
			this.processed.set(pending[n++], out.slice(start, i));
			start = i + 1;
		}
		if (first) this.tailTokens = out.slice(start);
	}

	/**
	 * The sanitised HTML of chunks `[from, to)`, with the footnote section after the last chunk;
	 * renders what is not rendered yet.
	 */
	html(from: number, to: number): string {
		const whole = to === this.chunks.length;
		let missing = whole && this.tail === null;
		for (let k = from; k < to && !missing; k++) missing = !this.rendered[k];
		if (missing) this.render([[from, to]]);
		const html: string[] = [];
		for (let k = from; k < to; k++) {
			const rendered = this.rendered[k]!;
			const line = this.chunks[k].line;
			html.push(rendered.parts[0]);
			for (let n = 0; n < rendered.lines.length; n++)
				html.push(`data-source-line="${line + rendered.lines[n]}"`, rendered.parts[n + 1]);
		}
		if (whole) html.push(this.tail!);
		return html.join('');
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
