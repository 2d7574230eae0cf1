#!/usr/bin/env bash
# Start-up benchmark: cold start to the first painted frame of the shell,
# against a bare GTK + WebKitGTK window that loads one static page from memory,
# both measured in the same run so machine noise hits both alike.  Also prints
# the start-up phases of both (median per phase), the JavaScript the shell's
# start page loads before its first paint, memory at rest and the size of the
# shell binary.
#
#   bench/startup/startup.sh [SHELL_BINARY]
#
# SHELL_BINARY (or $TAVELO_BIN) defaults to build/desktop/tavelo.  Any program
# that honours TAVELO_BENCH_FIRST_PAINT works, so the bare window can stand in
# for the shell.  Environment: ROUNDS (10), WARMUP (1), TIMEOUT (30 s per
# run), IDLE_SECONDS (5, before memory is read), NOTES (0): with NOTES=N each
# of the shell's runs starts on a note index of N notes, written by a seeding
# run in the same fresh HOME (bench/startup/seed.ts, bundled with the client's
# vite), and its first paint counts once the note tree shows rows; the bare
# window has no notes to read and runs as before.
#
# Two more kinds of shell run sit beside them, on fresh homes whatever NOTES
# says: "first", a new user's first start, timed to the welcome note painted in
# the main pane; and "return", a returning start (after a first run that showed
# the welcome note), timed to the main pane's content.  The first start's ratio
# to the bare window is judged against the returning start's (goal <= 1.2x).
#
# Figures are printed, never judged: the exit status is non-zero only when a
# program could not be built or started, or a run did not paint in time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

shell_bin="${1:-${TAVELO_BIN:-$root/build/desktop/tavelo}}"
if [[ ! -f "$shell_bin" || ! -x "$shell_bin" ]]; then
    echo "startup: shell binary $shell_bin not found or not executable (build it first)" >&2
    exit 1
fi
shell_bin="$(cd "$(dirname "$shell_bin")" && pwd)/$(basename "$shell_bin")"

# One display and one session bus for everything, owned by this run: a desktop
# session's services (portals, accessibility) would make start-up depend on
# whoever happens to be logged in.
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" \
        dbus-run-session -- env TAVELO_BENCH_BUS=1 bash "$here/startup.sh" "$shell_bin"
fi
if [[ -z "${TAVELO_BENCH_BUS:-}" ]]; then
    exec dbus-run-session -- env TAVELO_BENCH_BUS=1 bash "$here/startup.sh" "$shell_bin"
fi

rounds="${ROUNDS:-10}"
notes="${NOTES:-0}"
warmup="${WARMUP:-1}"
timeout="${TIMEOUT:-30}"
idle="${IDLE_SECONDS:-5}"
script="$here/first-paint.js"
probe="$here/probe.py"

bare_bin="$root/build/bench/bare_window"
mkdir -p "$(dirname "$bare_bin")"
# shellcheck disable=SC2046 # pkg-config output is meant to split into flags
cc -O2 -Wall -Wextra -o "$bare_bin" "$here/bare_window.c" \
    $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

work="$(mktemp -d "${TMPDIR:-/tmp}/tavelo-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

kinds=(bare shell first return)
declare -A bin=([bare]="$bare_bin" [shell]="$shell_bin" [first]="$shell_bin" [return]="$shell_bin")
declare -A times=([bare]="" [shell]="" [first]="" [return]="")
declare -A failures=([bare]=0 [shell]=0 [first]=0 [return]=0)

mkdir -p "$work/phases"

seed_args=()
shell_script="$script"
if ((notes > 0)); then
    "$root/web/node_modules/.bin/vite" build --config "$here/vite.config.mjs" --outDir "$work/seed" >/dev/null
    { printf 'var TAVELO_BENCH_NOTES = %d;\n' "$notes"; cat "$work/seed/seed.js"; } >"$work/seed.js"
    seed_args=(--seed-script "$work/seed.js")
    # The seeded runs' first paint is the frame with the note tree on it.
    { echo 'var TAVELO_BENCH_WAIT_FOR_TREE = true;'; cat "$here/first-paint.js"; } >"$work/first-paint-tree.js"
    shell_script="$work/first-paint-tree.js"
fi

# The first and returning starts count once the main pane shows their page.
{ echo "var TAVELO_BENCH_WAIT_FOR_PANE = 'welcome';"; cat "$script"; } >"$work/first-paint-welcome.js"
{ echo "var TAVELO_BENCH_WAIT_FOR_PANE = 'content';"; cat "$script"; } >"$work/first-paint-pane.js"

# Prints the milliseconds to first paint of one kind of run (see above), or
# nothing when the run failed.  With a second argument, the run's phases go to
# that file; the "shell" runs are seeded when NOTES is set.
first_paint() {
    local kind="$1" extra=() run_script="$script"
    case "$kind" in
        shell) extra=("${seed_args[@]}") && run_script="$shell_script" ;;
        first) run_script="$work/first-paint-welcome.js" ;;
        return) extra=(--seed-script "$here/returning-seed.js") && run_script="$work/first-paint-pane.js" ;;
    esac
    python3 "$probe" first-paint --timeout "$timeout" --script "$run_script" --tmp "$work" \
        ${2:+--phases "$2"} "${extra[@]}" -- "${bin[$kind]}" || true
}

echo "shell: $shell_bin"
echo "bare:  $bare_bin"
echo "rounds: $rounds (+$warmup warm-up), timeout ${timeout} s per run"
((notes > 0)) && echo "notes: each shell run starts on $notes seeded notes"

# The warm-up starts the session bus's accessibility services and fills the
# page cache, which otherwise land on whichever program happens to run first.
for ((i = 1; i <= warmup; i++)); do
    for who in "${kinds[@]}"; do
        first_paint "$who" >/dev/null
    done
done

for ((i = 1; i <= rounds; i++)); do
    # Alternate who goes first too, so neither always follows the other.
    if ((i % 2)); then order=(bare shell first return); else order=(return first shell bare); fi
    for who in "${order[@]}"; do
        ms="$(first_paint "$who" "$work/phases/$who.$i")"
        if [[ -n "$ms" ]]; then
            times[$who]+="$ms "
            printf '  round %2d  %-5s %8.1f ms\n' "$i" "$who" "$ms"
        else
            failures[$who]=$((failures[$who] + 1))
            printf '  round %2d  %-5s   FAILED (no first-paint)\n' "$i" "$who"
        fi
    done
done

# median and min of a list of numbers, as "median min"; empty for no numbers.
stats() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) printf "%.1f %.1f\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1] }'
}

echo
echo "Cold start to first paint (ms):"
declare -A median
for who in "${kinds[@]}"; do
    read -r med min <<<"$(stats "${times[$who]}")" || true
    if [[ -n "${med:-}" ]]; then
        median[$who]="$med"
        printf '  %-5s median %8.1f   min %8.1f   (%d runs, %d failed)\n' \
            "$who" "$med" "$min" "$((rounds - failures[$who]))" "${failures[$who]}"
    else
        printf '  %-5s no successful run (%d failed)\n' "$who" "${failures[$who]}"
    fi
    unset med min
done
if [[ -n "${median[bare]:-}" && -n "${median[shell]:-}" ]]; then
    awk -v s="${median[shell]}" -v b="${median[bare]}" 'BEGIN {
        r = s / b
        printf "  ratio shell/bare of medians: %.2f   goal <= 1.10: %s\n", r, (r <= 1.10 ? "met" : "NOT met")
    }'
fi
if [[ -n "${median[bare]:-}" && -n "${median[first]:-}" && -n "${median[return]:-}" ]]; then
    awk -v f="${median[first]}" -v r="${median[return]}" -v b="${median[bare]}" 'BEGIN {
        printf "  fresh home to the welcome note shown, ratio first/bare: %.2f\n", f / b
        printf "  returning start to its page shown, ratio return/bare:   %.2f\n", r / b
        q = (f / b) / (r / b)
        printf "  first start against the returning one: %.2fx   goal <= 1.20x: %s\n", q, (q <= 1.20 ? "met" : "NOT met")
    }'
fi

echo
python3 "$here/phases.py" "$work/phases"

echo
echo "Memory at rest (fresh HOME, no bench hook):"
memory_failed=0
for who in shell bare; do
    python3 "$probe" memory --idle "$idle" --label "$who" --tmp "$work" -- "${bin[$who]}" ||
        { echo "  $who: FAILED (did not stay up)"; memory_failed=1; }
done

echo
echo "Shell binary size:"
size=$(stat -c %s "$shell_bin")
awk -v n="$size" 'BEGIN { printf "  %-9s %8.2f MiB  (%d bytes)\n", "as built", n / 1048576, n }'
if strip -o "$work/stripped" "$shell_bin" 2>/dev/null; then
    awk -v n="$(stat -c %s "$work/stripped")" 'BEGIN { printf "  %-9s %8.2f MiB  (%d bytes)\n", "stripped", n / 1048576, n }'
fi

if ((failures[bare] + failures[shell] + failures[first] + failures[return] + memory_failed > 0)); then
    echo
    echo "startup: some runs failed (see above)" >&2
    exit 1
fi
