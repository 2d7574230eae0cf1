#!/usr/bin/env bash
# Relay sync benchmark, in headless Chromium against the development account server and relay
# (each its own process on a free port): the push of 1,000 local notes after sign-in, with every
# one-shot connection opened at once, with the client's default budget and with a few others;
# and the time from an edit in one page to its arrival in another page on the same note.
#
#   bench/sync/sync.sh
#
# Arguments are ignored. Needs web/node_modules and dev/servers/node_modules (make build) and
# /usr/bin/chromium ($CHROMIUM names another). The page is bundled with the client's vite into
# a temporary folder. Figures are printed, never judged: the exit status is non-zero only when
# the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
web="$here/../../web"
servers="$here/../../dev/servers"
if [[ ! -x "$web/node_modules/.bin/vite" ]]; then
    echo "sync: $web/node_modules is missing (run make build first)" >&2
    exit 1
fi
if [[ ! -d "$servers/node_modules/better-sqlite3" ]]; then
    echo "sync: $servers/node_modules is missing (run make build first)" >&2
    exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$out" >/dev/null
node "$here/driver.mjs" "$out"
