import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pageConfig } from '../web-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The tree reads the router's page and navigates; outside SvelteKit a stand-in does nothing.
export default pageConfig(here, 'tree').then((config) => {
	config.resolve.alias.unshift({
		find: /^\$app\/(state|navigation|paths)$/,
		replacement: join(here, 'app.ts')
	});
	return config;
});
