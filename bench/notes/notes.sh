#!/usr/bin/env bash
# Notes data-layer benchmark, in headless Chromium with its real (disk-backed) IndexedDB:
# opening a 1 MB note from the local store when it is one compacted record and when it is the
# 500 records that make compaction due; and, on an index of 10,000 notes in 1,000 folders,
# loading it from the store, listNotes(), listFolders() and one createNote().
#
#   bench/notes/notes.sh
#
# Arguments are ignored. Needs web/node_modules (make build) and /usr/bin/chromium ($CHROMIUM
# names another). The page is bundled with the client's vite into a temporary folder. Figures
# are printed, never judged: the exit status is non-zero only when the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
web="$here/../../web"
if [[ ! -x "$web/node_modules/.bin/vite" ]]; then
    echo "notes: $web/node_modules is missing (run make build first)" >&2
    exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$out" >/dev/null
node "$here/driver.mjs" "$out"
