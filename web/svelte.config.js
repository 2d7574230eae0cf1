import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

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
		serviceWorker: { register: false }
	}
};

export default config;
