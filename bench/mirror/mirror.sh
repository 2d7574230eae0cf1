#!/usr/bin/env bash
# Vault mirror benchmark: mirror_scan of 10,000 notes and one
# mirror_write_note, median and p99, on real files with the watcher running.
#
#   bench/mirror/mirror.sh
#
# Arguments are ignored.  Environment: TAVELO_MIRROR_BIN (default
# build/desktop/mirror_bench, made by the desktop build as target
# mirror_bench), TIMEOUT (300 s).  Figures are printed, never judged.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench_bin="${TAVELO_MIRROR_BIN:-$root/build/desktop/mirror_bench}"
if [[ ! -x "$bench_bin" ]]; then
    echo "mirror: $bench_bin not found or not executable; build it with" >&2
    echo "  cmake -S desktop -B build/desktop && cmake --build build/desktop -j8 --target mirror_bench" >&2
    exit 1
fi
echo "bench: $bench_bin"
timeout --kill-after=5 "${TIMEOUT:-300}" "$bench_bin"

# The page's side in the real shell: a full reconcile, typing with mirroring on and off, and
# outside edits reaching the open note. NOTES (default 1000) sets the vault's size. The goal's
# 10,000 does not finish on a machine whose open-file limit is 20,000: the mirror closes every
# note it opens, but the web view's storage process (WebKit 2.50) keeps the files of every
# browser database it has opened in a run open, three per note, and runs out at about 6,600
# notes; the run prints how many it holds after the import and after a start.
app_bin="${TAVELO_BIN:-$root/build/desktop/tavelo}"
if [[ -x "$app_bin" && -x "$root/build/desktop/tests/xwindow" ]]; then
    echo
    xvfb-run -a -s "-screen 0 1280x900x24" "$root/desktop/tests/keyring/run-with-keyring" \
        node "$here/shell.mjs" "${NOTES:-1000}" 2> >(grep -v -i 'dbus-daemon\|spiregistry' >&2) |
        grep -v -i 'dbus-daemon\|spiregistry'
else
    echo "mirror: no shell build in $root/build/desktop; the page's figures are skipped"
fi
