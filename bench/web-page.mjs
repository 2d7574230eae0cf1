// What the in-browser benches share: a Vite config that bundles a bench page from the web
// client's own sources and packages, and Chromium on a profile of its own.
import { mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { chromiumArgs, chromiumPath } from '../web/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '../web');
const fromWeb = createRequire(join(web, 'package.json'));

/**
 * A bench page that mounts components itself imports svelte from outside web/, where a bare
 * import finds no package: it gets the client's one copy, as if imported from the client.
 */
function svelteOfTheClient(pageDir) {
	const client = join(web, 'src/lib/index.ts');
	return {
		name: 'svelte-of-the-client',
		enforce: 'pre',
		resolveId(source, importer, options) {
			if (source !== 'svelte' || !importer?.startsWith(pageDir)) return null;
			return this.resolve(source, client, { ...options, skipSelf: true });
		}
	};
}

/**
 * `$lib` and the build defines as the client's build sets them, and yjs pinned to the client's
 * one copy (a bench page lives outside web/, where a bare import finds no package). The client's
 * configuration reads SvelteKit's public environment; outside SvelteKit that module is a
 * stand-in with nothing set, so every setting takes its default. The Svelte plugin is there for
 * the few components the imported modules bring along.
 */
export async function pageConfig(pageDir, name) {
	const { svelte } = await import(
		pathToFileURL(fromWeb.resolve('@sveltejs/vite-plugin-svelte')).href
	);
	return {
		root: pageDir,
		logLevel: 'warn',
		plugins: [svelteOfTheClient(pageDir), svelte()],
		cacheDir: join(web, `node_modules/.vite/bench-${name}`),
		resolve: {
			alias: [
				{ find: /^\$lib\//, replacement: join(web, 'src/lib') + '/' },
				{ find: /^\$env\/dynamic\/public$/, replacement: join(here, 'public-env.ts') },
				{ find: /^yjs$/, replacement: join(web, 'node_modules/yjs/dist/yjs.mjs') }
			]
		},
		define: {
			__TAVELO_DESKTOP__: 'false',
			__TAVELO_PLATFORM__: JSON.stringify('web'),
			__TAVELO_NO_RELAY__: 'false'
		},
		build: { emptyOutDir: true, minify: false, reportCompressedSize: false }
	};
}

/**
 * Runs `work(context)` in a Chromium of its own on a fresh profile on disk, as the app's webview
 * has, so IndexedDB is the disk-backed one (a throwaway context keeps it in memory).
 */
export async function withChromium(name, work) {
	const { chromium } = fromWeb('playwright-core');
	const profile = await mkdtemp(join(tmpdir(), `tavelo-bench-${name}-`));
	let context;
	try {
		context = await chromium.launchPersistentContext(profile, {
			executablePath: chromiumPath,
			headless: true,
			args: chromiumArgs
		});
		return await work(context);
	} finally {
		await context?.close();
		await rm(profile, { recursive: true, force: true });
	}
}
