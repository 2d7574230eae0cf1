import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pageConfig } from '../web-page.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The dialog navigates and resolves routes; outside SvelteKit the tree bench's stand-in does.
export default pageConfig(here, 'search').then((config) => {
	config.resolve.alias.unshift({
		find: /^\$app\/(state|navigation|paths)$/,
		replacement: join(here, '../tree/app.ts')
	});
	return config;
});
