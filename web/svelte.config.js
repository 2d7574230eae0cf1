import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { contentSecurityPolicy, inlineScriptHashes } from './src/lib/config/csp.js';
import { DEFAULT_AUTH_URL, DEFAULT_RELAY_URL } from './src/lib/config/defaults.js';

const TARGETS = ['desktop', 'browser'];

/** Which bundle this build produces: the desktop shell's or the hosted browser one. */
export const target = process.env.TAVELO_TARGET || 'desktop';
if (!TARGETS.includes(target)) {
	throw new Error(`TAVELO_TARGET must be one of ${TARGETS.join(', ')}, got "${target}"`);
}

if (target === 'desktop') {
	// The desktop bundle is shipped inside the shell and must be identical on every machine,
	// so PUBLIC_* variables of whoever runs the build must not end up in _app/env.js.
	for (const key of Object.keys(process.env)) {
		if (key.startsWith('PUBLIC_')) delete process.env[key];
	}
}

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
const out = target === 'desktop' ? 'build' : 'build-browser';

// The desktop page runs on the built-in servers only, so its policy names them; a browser
// deployment may serve other servers in _app/env.js and sets its own policy.
const desktopPolicy = contentSecurityPolicy({
	authUrl: DEFAULT_AUTH_URL,
	syncUrl: process.env.TAVELO_NO_RELAY === '1' ? '' : DEFAULT_RELAY_URL,
	inlineScripts: inlineScriptHashes(
		readFileSync(new URL('./src/app.html', import.meta.url), 'utf8')
	)
});

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		adapter: adapter({ pages: out, assets: out, fallback: 'index.html' }),
		// The shell serves the bundle from the root of its own origin, so absolute /_app/ paths work
		// from every route, including deep links that fall back to index.html.
		paths: { relative: false },
		version: { name: version },
		// Built into /service-worker.js for deployments that want the offline cache; the client
		// itself never registers it.
		serviceWorker: { register: false },
		// Written into the start page as a meta element, with the hash of the framework's own
		// start-up script added.
		csp:
			target === 'desktop'
				? {
						mode: 'hash',
						directives:
							/** @type {NonNullable<NonNullable<import('@sveltejs/kit').KitConfig['csp']>['directives']>} */ (
								desktopPolicy
							)
					}
				: undefined
	}
};

export default config;
