#!/usr/bin/env bash
# Many notes: a start of the release shell on 10, 1,000, 5,000 and 10,000 notes of about 2 kB
# each, side by side in one run: memory, open files of the storage process, CPU seconds to the
# settled start, first search results and the mirror's reconcile (see shell.mjs).
#
#   bench/many/many.sh
#
# Arguments are ignored.  Environment: COUNTS (default "10 1000 5000 10000"; the first is the
# baseline), SEED_CHUNK (new notes per seeding run, 2000), CHANGED (100), TAVELO_BIN.  Figures
# are printed, never judged.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app_bin="${TAVELO_BIN:-$root/build/desktop/tavelo}"
if [[ ! -x "$app_bin" || ! -x "$root/build/desktop/tests/xwindow" ]]; then
    echo "many: no shell build in $root/build/desktop (make desktop first)" >&2
    exit 1
fi
# shellcheck disable=SC2086 # the counts are meant to split
xvfb-run -a -s "-screen 0 1280x900x24" "$root/desktop/tests/keyring/run-with-keyring" \
    node "$here/shell.mjs" ${COUNTS:-10 1000 5000 10000} 2> >(grep --line-buffered -v -i 'dbus-daemon\|spiregistry' >&2) |
    grep --line-buffered -v -i 'dbus-daemon\|spiregistry'
