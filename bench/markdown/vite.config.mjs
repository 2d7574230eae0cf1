import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { pageConfig } from '../web-page.mjs';

export default pageConfig(dirname(fileURLToPath(import.meta.url)), 'markdown');
