#!/usr/bin/env bash
# Note tree benchmark, in headless Chromium: on an index of 10,000 notes in 1,000 folders, the
# first paint of the sidebar tree and of the "/notes" page's tree, and the re-render after one
# folder rename and after one title change of a note in an open folder (as typing into an open
# note's title makes).
#
#   bench/tree/tree.sh
#
# Arguments are ignored. Needs web/node_modules (make build) and /usr/bin/chromium ($CHROMIUM
# names another). The page is bundled with the client's vite into a temporary folder. Figures
# are printed, never judged: the exit status is non-zero only when the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
web="$here/../../web"
if [[ ! -x "$web/node_modules/.bin/vite" ]]; then
    echo "tree: $web/node_modules is missing (run make build first)" >&2
    exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$out" >/dev/null
node "$here/../notes/driver.mjs" "$out" runTreeBench
