import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { target } from './svelte.config.js';

const desktop = target === 'desktop';

export default defineConfig({
	plugins: [sveltekit()],
	// Two copies of yjs would not recognise each other's documents.
	resolve: { dedupe: ['yjs'] },
	define: {
		__TAVELO_DESKTOP__: JSON.stringify(desktop),
		__TAVELO_PLATFORM__: JSON.stringify(desktop ? 'linux' : 'web'),
		// For builds meant to run without any relay unless PUBLIC_SYNC_URL names one.
		__TAVELO_NO_RELAY__: JSON.stringify(process.env.TAVELO_NO_RELAY === '1')
	},
	test: {
		include: ['tests/**/*.test.ts'],
		environment: 'node',
		setupFiles: ['tests/setup-env.ts'],
		// Some tests parse and render a megabyte of Markdown or start a real server: on a slow
		// two-core machine the default 5 s is too close for them.
		testTimeout: 30_000,
		hookTimeout: 30_000
	}
});
