import type { HLJSApi, Language, Mode } from 'highlight.js';

// A block's own open and close tags stay in the markup around it (excludeBegin/excludeEnd hand
// them back to the outer `xml` pass), so only the block's body is read in its language.
function block(open: RegExp, close: RegExp, subLanguage: string): Mode {
	return { begin: open, end: close, excludeBegin: true, excludeEnd: true, subLanguage };
}

/**
 * Single-file web components: template markup with a script block (JavaScript, or TypeScript
 * with lang="ts") and style blocks (CSS, or SCSS/Sass/Less by their lang).
 */
export function vueGrammar(hljs: HLJSApi): Language {
	return {
		name: 'Vue',
		subLanguage: 'xml',
		contains: [
			hljs.COMMENT(/<!--/, /-->/, { relevance: 10 }),
			block(/<script\b[^>]*\blang=["']?(?:ts|tsx)["']?[^>]*>/, /<\/script>/, 'typescript'),
			block(/<script\b[^>]*>/, /<\/script>/, 'javascript'),
			block(/<style\b[^>]*\blang=["']?(?:scss|sass)["']?[^>]*>/, /<\/style>/, 'scss'),
			block(/<style\b[^>]*\blang=["']?less["']?[^>]*>/, /<\/style>/, 'less'),
			block(/<style\b[^>]*>/, /<\/style>/, 'css')
		]
	};
}
