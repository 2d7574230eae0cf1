// Bundles the bench page from the web client's own sources and packages: `$lib` and the build
// defines as the client's build sets them, and yjs pinned to the client's one copy (the page
// lives outside web/, where a bare import would find no package). The Svelte plugin is there
// because the notes modules reach a few components through the modules they import.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '../../web');
const fromWeb = createRequire(join(web, 'package.json'));
const { svelte } = await import(
	pathToFileURL(fromWeb.resolve('@sveltejs/vite-plugin-svelte')).href
);

export default {
	root: here,
	logLevel: 'warn',
	plugins: [svelte()],
	cacheDir: join(web, 'node_modules/.vite/bench-notes'),
	resolve: {
		alias: [
			{ find: /^\$lib\//, replacement: join(web, 'src/lib') + '/' },
			{
				find: /^yjs$/,
				replacement: join(web, 'node_modules/yjs/dist/yjs.mjs')
			}
		]
	},
	define: {
		__TAVELO_DESKTOP__: 'false',
		__TAVELO_PLATFORM__: JSON.stringify('web'),
		__TAVELO_NO_RELAY__: 'true'
	},
	build: { emptyOutDir: true, minify: false, reportCompressedSize: false }
};
