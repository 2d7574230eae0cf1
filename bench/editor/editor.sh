#!/usr/bin/env bash
# Note page benchmark on a 1 MB note, in the browser build in headless Chromium against the
# development account server and relay: keystroke to the next animation frame in the raw
# editor, alone and with a collaborator typing into the same note; opening the note to an
# editable editor; switching between raw and preview.
#
#   bench/editor/editor.sh
#
# Arguments are ignored. Needs web/node_modules and dev/servers/node_modules (make build) and
# /usr/bin/chromium ($CHROMIUM names another); builds the browser client when it is missing or
# older than its sources. Figures are printed, never judged: the exit status is non-zero only
# when the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
make -s -C "$root" web/build-browser/index.html >/dev/null
node "$here/driver.mjs"
