// Bundles seed.ts into one classic script that the shell can inject at document start.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { pageConfig } from "../web-page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const config = await pageConfig(here, "startup-seed");

export default {
  ...config,
  build: {
    ...config.build,
    lib: {
      entry: join(here, "seed.ts"),
      formats: ["iife"],
      name: "taveloBenchSeed",
      fileName: () => "seed.js",
    },
  },
};
