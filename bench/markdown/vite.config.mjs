import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pageConfig } from '../web-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webSource = join(here, '../../web/src/lib/index.ts');

// The page mounts the preview itself, with the client's one copy of svelte.
export default pageConfig(here, 'markdown').then((config) => {
	config.plugins.unshift({
		name: 'svelte-of-the-client',
		enforce: 'pre',
		resolveId(source, importer, options) {
			if (source !== 'svelte' || !importer?.startsWith(here)) return null;
			return this.resolve(source, webSource, { ...options, skipSelf: true });
		}
	});
	return config;
});
