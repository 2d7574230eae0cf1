// The one Markdown renderer of the client: notes in the preview, the landing page's welcome text
// and the assistant's answers all go through it, so they look alike and carry the same
// `data-source-line` stamps that the note page scrolls by.
import DOMPurify, { type DOMPurify as Purifier } from 'dompurify';
import hljs from 'highlight.js/lib/common';
import markdownIt, {
	type MarkdownIt,
	type RendererRule,
	type StateCore,
	type Token
} from 'markdown-it';
import attrs from 'markdown-it-attrs';
import deflist from 'markdown-it-deflist';
import { full as emoji } from 'markdown-it-emoji';
import footnote from 'markdown-it-footnote';
import mark from 'markdown-it-mark';
import sub from 'markdown-it-sub';
import sup from 'markdown-it-sup';
import taskLists from 'markdown-it-task-lists';

import { BlockCache, CHUNK_BREAK, sourceLineStamp, type ChunkPlan } from './block-cache';
import { spaceMarkers, spaceMarkersWhole } from './definition-markers';
import { vueGrammar } from './vue-grammar';

const { escapeHtml } = markdownIt().utils;

function highlight(code: string, language: string): string {
	const name = language.trim().toLowerCase();
	if (!name || !hljs.getLanguage(name)) return escapeHtml(code);
	return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
}

// The bare number (and the repeat count), where the plugin would write "[1]".
const footnoteCaption: RendererRule = (tokens, idx) => {
	const meta = tokens[idx].meta as { id?: number; subId?: number } | null;
	if (typeof meta?.id !== 'number') return '';
	const number = String(meta.id + 1);
	return meta.subId && meta.subId > 0 ? `${number}:${meta.subId}` : number;
};

/**
 * An image with `data-dark` becomes a `picture` whose dark source is that address. The address
 * comes from the note, so it passes the same normalising and check as any link address; an
 * address the renderer would refuse as a link (a script or non-image data address) is dropped
 * and the image shows without a dark variant.
 */
function darkImage(md: MarkdownIt, image: RendererRule): RendererRule {
	return (tokens, idx, options, env, self) => {
		const token = tokens[idx];
		const dark = token.attrGet('data-dark');
		if (dark === null) return image(tokens, idx, options, env, self);
		token.attrs = (token.attrs ?? []).filter(([name]) => name !== 'data-dark');
		const html = image(tokens, idx, options, env, self);
		const address = md.normalizeLink(String(dark));
		if (!md.validateLink(address)) return html;
		return (
			`<picture><source srcset="${escapeHtml(address)}" media="(prefers-color-scheme: dark)">` +
			`${html}</picture>`
		);
	};
}

/**
 * Stamps every top-level block with the line it starts on, and marks a one-line paragraph that
 * sits directly on top of a heading as that heading's kicker.
 */
function stampSourceLines(state: StateCore): void {
	const tokens = state.tokens;
	for (let i = 0; i < tokens.length; i++) {
		const token = tokens[i];
		if (!token.map || token.level !== 0 || token.nesting === -1) continue;
		token.attrSet('data-source-line', sourceLineStamp(state, token.map[0]));
		const heading = tokens[i + 3];
		if (
			token.type === 'paragraph_open' &&
			token.map[1] - token.map[0] === 1 &&
			heading?.type === 'heading_open' &&
			heading.map?.[0] === token.map[0] + 1
		)
			token.attrJoin('class', 'heading-kicker');
	}
}

/**
 * The footnote plugin gathers its section at the end of the token stream by filtering the whole
 * stream and then copying it once more for every footnote, which on a long note with a few dozen
 * footnotes costs more than parsing it. It is handed only the footnote definitions' tokens (the
 * ones its filter takes out, picked the same way) and its section is appended to the rest: the
 * same tokens in the same order.
 */
type CoreRule = (state: StateCore) => void;

export function footnoteTailApart(tail: CoreRule): CoreRule {
	return (state) => {
		if (!state.env.footnotes) return tail(state);
		const rest: Token[] = [];
		const definitions: Token[] = [];
		let inside = false;
		for (const token of state.tokens) {
			if (token.type === 'footnote_reference_open') inside = true;
			else if (token.type === 'footnote_reference_close') {
				inside = false;
				definitions.push(token);
				continue;
			}
			(inside ? definitions : rest).push(token);
		}
		const apart = new state.md.core.State('', state.md, state.env);
		apart.tokens = definitions;
		tail(apart);
		for (const token of apart.tokens) rest.push(token);
		state.tokens = rest;
	};
}

const hasBrace = (token: Token): boolean =>
	token.content.includes('{') ||
	token.info.includes('{') ||
	(token.children?.some((child) => child.content.includes('{')) ?? false);

/**
 * The attributes plugin tries each of its patterns on every token, which on a long note costs
 * about as much as parsing it, yet only tokens holding a curly brace take attributes (its table
 * patterns also note column counts on tokens that no renderer reads). Chunks rendered together
 * (see block-cache.ts) are tried one at a time, those without a brace not at all; no pattern
 * reaches past a chunk's break, so the tokens come out the same.
 */
function curlyAttributesWhereBraces(curly: CoreRule): CoreRule {
	return (state) => {
		const tokens = state.tokens;
		if (!tokens.some((token) => token.type === CHUNK_BREAK)) {
			if (tokens.some(hasBrace)) curly(state);
			return;
		}
		const out: Token[] = [];
		const apart = new state.md.core.State('', state.md, state.env);
		let start = 0;
		for (let i = 0; i <= tokens.length; i++) {
			if (i < tokens.length && tokens[i].type !== CHUNK_BREAK) continue;
			const chunk = tokens.slice(start, i);
			if (chunk.some(hasBrace)) {
				apart.tokens = chunk;
				curly(apart);
				for (const token of apart.tokens) out.push(token);
			} else for (const token of chunk) out.push(token);
			if (i < tokens.length) out.push(tokens[i]);
			start = i + 1;
		}
		state.tokens = out;
	};
}

const coreRule = (md: MarkdownIt, name: string): CoreRule | undefined =>
	// The ruler hands out no rule by name but through its rule list.
	md.core.ruler.__rules__.find((rule) => rule.name === name)?.fn;

/** `tuned`: with the quicker forms of the two plugin rules above, which give the same tokens. */
function createRenderer(tuned = true): MarkdownIt {
	hljs.registerLanguage('vue', vueGrammar);
	const md = markdownIt({
		html: false,
		linkify: true,
		typographer: true,
		breaks: false,
		langPrefix: 'language-',
		highlight
	});
	md.linkify.set({ fuzzyLink: true });
	md.use(attrs, {
		allowedAttributes: ['id', 'data-align', 'data-dark', 'data-cta'],
		// Fence attributes stay on `code`, where the fence's source line goes too.
		fenceAttrsOnPre: false
	})
		.use(deflist)
		.use(emoji)
		.use(footnote)
		.use(mark)
		.use(sub)
		.use(sup)
		.use(taskLists, { enabled: false });
	const tail = coreRule(md, 'footnote_tail');
	if (tuned && tail) md.core.ruler.at('footnote_tail', footnoteTailApart(tail));
	const curly = coreRule(md, 'curly_attributes');
	if (tuned && curly) md.core.ruler.at('curly_attributes', curlyAttributesWhereBraces(curly));
	md.renderer.rules.footnote_caption = footnoteCaption;
	md.renderer.rules.image = darkImage(md, md.renderer.rules.image!);
	md.core.ruler.push('source_line', stampSourceLines);
	return md;
}

export const markdownRenderer: MarkdownIt = createRenderer();

/**
 * Lets a definition be written as a colon (or tilde) directly followed by its text under its
 * term (see definition-markers.ts).
 */
export const normalizeDefinitionMarkers = (text: string): string =>
	spaceMarkers(markdownRenderer, text).text;

/** Markdown to HTML without sanitising: only for the client's own built-in welcome text. */
export function renderMarkdownTrusted(text: string): string {
	return markdownRenderer.render(normalizeDefinitionMarkers(text));
}

const SANITIZER_CONFIG = {
	ADD_TAGS: ['picture', 'source'],
	ADD_ATTR: ['data-source-line', 'checked', 'srcset', 'media'],
	ALLOW_DATA_ATTR: true
};

let plainRenderer: MarkdownIt | null = null;

/**
 * The whole text rendered and sanitised in one piece, by the plugins' own rules: what
 * `renderMarkdown` answers, the slow way.
 */
export function renderMarkdownWhole(text: string): string {
	plainRenderer ??= createRenderer(false);
	const html = plainRenderer.render(spaceMarkersWhole(plainRenderer, text));
	return DOMPurify(window).sanitize(html, SANITIZER_CONFIG);
}

const blocks = new BlockCache(markdownRenderer);
let purifier: Purifier | null = null;

/** Sanitises as `renderMarkdown` does, with one sanitiser set up once. */
export function sanitize(html: string): string {
	if (!purifier) {
		purifier = DOMPurify(window);
		// Set once, not parsed again for each of the many small pieces.
		purifier.setConfig(SANITIZER_CONFIG);
	}
	return purifier.sanitize(html);
}

/** The text being shown, and its rendering once asked for whole. */
let last: { text: string; plan: ChunkPlan; html: string | null } | null = null;

/**
 * The note parsed and cut into chunks that are rendered and sanitised as they are asked for
 * (see block-cache.ts): together they give what `renderMarkdown` answers.
 */
export function planMarkdown(text: string): ChunkPlan {
	if (last?.text !== text) {
		const prepared = spaceMarkers(markdownRenderer, text);
		last = { text, plan: blocks.plan(prepared.text, sanitize, prepared.parsed), html: null };
	}
	return last.plan;
}

/**
 * Markdown to HTML that is safe to insert into the page. The preview renders a note again on
 * every change and on every switch to it, so the chunks of text already rendered are reused
 * and the same text again costs nothing.
 */
export function renderMarkdown(text: string): string {
	const plan = planMarkdown(text);
	last!.html ??= plan.html(0, plan.chunks.length);
	return last!.html;
}

// The warm-up renders pieces of about this many characters, one or more in each idle slice.
const WARM_PIECE = 4 * 1024;
const WARM_SLICE_MS = 6;
// How often a paused warm-up looks again.
const WARM_PAUSE_MS = 250;

function idle(work: (deadline: number) => void): () => void {
	if (typeof requestIdleCallback === 'function') {
		const handle = requestIdleCallback(
			(deadline) => work(performance.now() + Math.min(WARM_SLICE_MS, deadline.timeRemaining())),
			{ timeout: 1000 }
		);
		return () => cancelIdleCallback(handle);
	}
	const handle = setTimeout(() => work(performance.now() + WARM_SLICE_MS), 0);
	return () => clearTimeout(handle);
}

/**
 * Renders a long note ahead, a few kilobytes at a time while the page is idle, so that showing
 * its preview later finds its chunks rendered. The pieces are cut after blank lines and
 * rendered on their own into the same chunk cache; a chunk is reused only where a rendering of
 * the whole text has a chunk of exactly the same text and references, which renders the same
 * wherever it stands (see block-cache.ts), so what `renderMarkdown` answers is unchanged. A piece
 * cut inside a construct (a fence holding blank lines, a loose list) only gives chunks that are
 * never asked for. While `paused` answers true (the user is typing, say) it waits. Returns the
 * function that stops it.
 */
export function warmMarkdown(text: string, paused: () => boolean = () => false): () => void {
	const source = text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
	let at = 0;
	let cancel: (() => void) | null = null;
	const work = (deadline: number): void => {
		cancel = null;
		if (paused()) {
			const timer = setTimeout(() => (cancel = idle(work)), WARM_PAUSE_MS);
			cancel = () => clearTimeout(timer);
			return;
		}
		do {
			const blank = source.indexOf('\n\n', Math.min(source.length, at + WARM_PIECE));
			const end = blank < 0 ? source.length : blank + 2;
			const prepared = spaceMarkers(markdownRenderer, source.slice(at, end));
			blocks.render(prepared.text, sanitize, prepared.parsed);
			at = end;
		} while (at < source.length && performance.now() < deadline);
		if (at < source.length) cancel = idle(work);
	};
	cancel = idle(work);
	return () => cancel?.();
}
