#!/usr/bin/env bash
# Assist context benchmark: planning the context of an "ask across notes" turn (with its
# search) over 10,000 notes, packing it into a 12,000-token budget and building the prompt;
# and the packing and prompt with all 10,000 notes offered. Goal: 50 ms for a turn.
#
#   bench/assist-context/context.sh
#
# Arguments are ignored. Figures are printed, never judged.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/../../web"
exec npx vitest bench --run tests/assist/context.bench.ts
