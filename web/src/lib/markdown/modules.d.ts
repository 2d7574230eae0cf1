// The renderer's plugins and the highlighter's common bundle ship without type declarations.

declare module 'highlight.js/lib/common' {
	import type { HLJSApi } from 'highlight.js';
	const hljs: HLJSApi;
	export default hljs;
}

declare module 'markdown-it-deflist' {
	import type { MarkdownIt } from 'markdown-it';
	const plugin: (md: MarkdownIt) => void;
	export default plugin;
}

declare module 'markdown-it-mark' {
	import type { MarkdownIt } from 'markdown-it';
	const plugin: (md: MarkdownIt) => void;
	export default plugin;
}

declare module 'markdown-it-sub' {
	import type { MarkdownIt } from 'markdown-it';
	const plugin: (md: MarkdownIt) => void;
	export default plugin;
}

declare module 'markdown-it-sup' {
	import type { MarkdownIt } from 'markdown-it';
	const plugin: (md: MarkdownIt) => void;
	export default plugin;
}

declare module 'markdown-it-task-lists' {
	import type { MarkdownIt } from 'markdown-it';
	const plugin: (
		md: MarkdownIt,
		options?: { enabled?: boolean; label?: boolean; labelAfter?: boolean }
	) => void;
	export default plugin;
}
