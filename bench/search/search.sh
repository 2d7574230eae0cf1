#!/usr/bin/env bash
# Search benchmark, in headless Chromium with its real (disk-backed) IndexedDB: building the
# search index of 10,000 notes from their stored documents; find (the dialog) and search (the
# assistant) over a fixed set of queries, as p50 and p95; and the search dialog's first results
# after a keystroke.
#
#   bench/search/search.sh
#
# Arguments are ignored. Needs web/node_modules (make build) and /usr/bin/chromium ($CHROMIUM
# names another). The page is bundled with the client's vite into a temporary folder. Figures
# are printed, never judged: the exit status is non-zero only when the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
web="$here/../../web"
if [[ ! -x "$web/node_modules/.bin/vite" ]]; then
    echo "search: $web/node_modules is missing (run make build first)" >&2
    exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$out" >/dev/null
node "$here/../notes/driver.mjs" "$out" runSearchBench
