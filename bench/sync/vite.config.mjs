// Bundles the bench page from the web client's own sources and packages: `$lib` and the build
// defines as the client's build sets them, and yjs pinned to the client's one copy (the page
// lives outside web/, where a bare import would find no package). The sync client reaches the
// client's configuration, which reads SvelteKit's public environment; outside SvelteKit that
// module is a stand-in with nothing set. The Svelte plugin is there for the few components
// the imported modules bring along.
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
	cacheDir: join(web, 'node_modules/.vite/bench-sync'),
	resolve: {
		alias: [
			{ find: /^\$lib\//, replacement: join(web, 'src/lib') + '/' },
			{ find: /^\$env\/dynamic\/public$/, replacement: join(here, 'public-env.ts') },
			{
				find: /^yjs$/,
				replacement: join(web, 'node_modules/yjs/dist/yjs.mjs')
			}
		]
	},
	define: {
		__TAVELO_DESKTOP__: 'false',
		__TAVELO_PLATFORM__: JSON.stringify('web'),
		__TAVELO_NO_RELAY__: 'false'
	},
	build: { emptyOutDir: true, minify: false, reportCompressedSize: false }
};
