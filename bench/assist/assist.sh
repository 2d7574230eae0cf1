#!/usr/bin/env bash
# Assist chat benchmark in the real shell (see assist.mjs): first token and
# whole answer of a 2,000-token stream through assist_chat from the page,
# beside curl -N on the same stream, and the cancel of a stalled stream.
#
#   bench/assist/assist.sh
#
# Arguments are ignored. Environment: TAVELO_BIN (default build/desktop/tavelo),
# ROUNDS (5). Figures are printed, never judged: the exit status is non-zero
# only when the bench could not run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export TAVELO_BIN="${TAVELO_BIN:-$root/build/desktop/tavelo}"
if [[ ! -x "$TAVELO_BIN" ]]; then
    echo "assist: $TAVELO_BIN not found; build the desktop shell first" >&2
    exit 1
fi
# Its own display, session bus and keyring, as the end-to-end tests have.
if [[ -z "${TAVELO_BENCH_INNER:-}" ]]; then
    export TAVELO_BENCH_INNER=1
    exec xvfb-run -a -s "-screen 0 1280x900x24" "$root/desktop/tests/keyring/run-with-keyring" bash "$here/assist.sh"
fi
exec node "$here/assist.mjs"
