#!/usr/bin/env bash
# Note-title benchmark: times titleFromMarkdown on 1 MB notes (an ordinary one, one on a
# single line, one of blank lines only until its end) and on a heading line with a long run
# of blanks inside; and exportFileName on a 120-character and a 1 MB title.
#
#   bench/title/title.sh
#
# Arguments are ignored. The 1 MB inputs are 2^20 characters, so vitest's mean per run is
# the time per MB. Figures are printed, never judged.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/../../web"
exec npx vitest bench --run tests/notes/title.bench.ts
