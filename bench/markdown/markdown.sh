#!/usr/bin/env bash
# Markdown rendering benchmark, in headless Chromium, on a 1 MB note that uses every kind of
# block (goal 150 ms each): renderMarkdown of a note never rendered before, again after one
# character typed, of the same text again, and a switch to the preview (NotePreview mounted and
# laid out) of a note rendered before and of one never rendered (at its top and at its middle).
# Each beside the whole text rendered and sanitised in one piece (the way before chunks were
# reused) or, for the cold switch, rendered whole before its runs are made (the way before runs
# were rendered as they are needed), and the pre-pass with the block parse (beside the pre-pass
# parsing for its fences and the renderer parsing again) and the unsanitised rendering to show
# where time goes.
#
#   bench/markdown/markdown.sh
#
# Arguments are ignored. Needs web/node_modules (make build) and /usr/bin/chromium ($CHROMIUM
# names another). The page is bundled with the client's vite into a temporary folder. Figures
# are printed, never judged: the exit status is non-zero only when the bench could not run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
web="$here/../../web"
if [[ ! -x "$web/node_modules/.bin/vite" ]]; then
    echo "markdown: $web/node_modules is missing (run make build first)" >&2
    exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$out" >/dev/null
node "$here/../notes/driver.mjs" "$out" runMarkdownBench
