#!/usr/bin/env bash
# Note page benchmark on a 1 MB note, in the browser build in headless Chromium against the
# development account server and relay: keystroke to the next animation frame in the raw
# editor, alone and with a collaborator typing into the same note; opening the note to an
# editable editor; switching between raw and preview. Then, when the shell is built, the same
# keystrokes (alone) in the real shell's web view under Xvfb, typed through XTEST.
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

shell_bin="${TAVELO_BIN:-$root/build/desktop/tavelo}"
if [[ -x "$shell_bin" && -x "$root/build/desktop/tests/xwindow" ]]; then
    echo
    xvfb-run -a -s "-screen 0 1280x900x24" \
        "$root/desktop/tests/keyring/run-with-keyring" node "$here/shell.mjs" 2> >(grep -v dbus-daemon >&2)
else
    echo "editor: no shell build in $root/build/desktop; the shell's keystroke figure is skipped"
fi
