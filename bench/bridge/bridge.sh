#!/usr/bin/env bash
# Command-bridge benchmark: from inside the real web client's page, times a
# small call's round trip, a 1 MB argument's round trip and a channel of
# 10,000 messages through the shell as the real app builds it.
#
#   bench/bridge/bridge.sh
#
# Arguments are ignored (bench/run hands every bench the same ones, meant for
# others).  Environment: TAVELO_BRIDGE_BIN (default build/desktop/bridge_bench,
# made by the desktop build as target bridge_bench), TIMEOUT (120 s for the
# whole run).
#
# Figures are printed, never judged: the exit status is non-zero only when
# the program could not run or sent no figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

bench_bin="${TAVELO_BRIDGE_BIN:-$root/build/desktop/bridge_bench}"
if [[ ! -f "$bench_bin" || ! -x "$bench_bin" ]]; then
    echo "bridge: $bench_bin not found or not executable; build it with" >&2
    echo "  cmake -S desktop -B build/desktop && cmake --build build/desktop -j8 --target bridge_bench" >&2
    exit 1
fi
bench_bin="$(cd "$(dirname "$bench_bin")" && pwd)/$(basename "$bench_bin")"

# Its own display and session bus, so nothing of a logged-in desktop session
# takes part in the figures.
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" \
        dbus-run-session -- env TAVELO_BENCH_BUS=1 TAVELO_BRIDGE_BIN="$bench_bin" bash "$here/bridge.sh"
fi
if [[ -z "${TAVELO_BENCH_BUS:-}" ]]; then
    exec dbus-run-session -- env TAVELO_BENCH_BUS=1 TAVELO_BRIDGE_BIN="$bench_bin" bash "$here/bridge.sh"
fi

timeout="${TIMEOUT:-120}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavelo-bridge.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A fresh home: no stored state from an earlier run, and a runtime directory
# of its own so the single-instance socket never meets a running app.
home="$work/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/runtime"
chmod 700 "$home/runtime"

echo "bench: $bench_bin"
set +e
(cd "$home" && HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" \
    timeout --kill-after=5 "$timeout" "$bench_bin" >"$work/stdout" 2>"$work/stderr" </dev/null)
status=$?
set -e

report="$(sed -n 's/^bridge-report //p' "$work/stdout" | tail -n 1)"
if [[ -z "$report" ]]; then
    if ((status == 124 || status == 137)); then
        echo "bridge: no figures within ${timeout} s" >&2
    else
        echo "bridge: the program exited with status $status and sent no figures" >&2
    fi
    if [[ -s "$work/stderr" ]]; then
        echo "bridge: last lines of its stderr:" >&2
        tail -n 15 "$work/stderr" | sed 's/^/    /' >&2
    fi
    exit 1
fi

python3 - "$report" <<'EOF'
import json
import sys

r = json.loads(sys.argv[1])
if "error" in r:
    print(f"bridge: the page's measurement failed: {r['error']}", file=sys.stderr)
    sys.exit(1)

def ms(v):
    return f"{v:.3f} ms" if v < 10 else f"{v:.1f} ms"

s, b, c, sh = r["small"], r["big"], r["stream"], r["shell"]
tick = r["clock_tick_ms"]
if sh["small"]:
    k = sh["small"]
    print(f"round trip (small JSON, {s['calls']} calls): median {ms(k['median_ms'])}, p99 {ms(k['p99_ms'])}, "
          f"max {ms(k['max_ms'])}, mean {ms(k['mean_ms'])}  (shell clock, arrival to next arrival; "
          f"answering takes {ms(k['resolve_median_ms'])} of it)")
print(f"  same calls by the page's clock (ticks every {ms(tick)}): mean {ms(s['mean_ms'])}, "
      f"median {ms(s['median_ms'])}, p99 {ms(s['p99_ms'])}, max {ms(s['max_ms'])}"
      + (f"  -- {s['wrong']} WRONG ANSWERS" if s["wrong"] else ""))
print(f"round trip (1 MB string, {b['calls']} calls): median {ms(b['median_ms'])}, min {ms(b['min_ms'])}, "
      f"max {ms(b['max_ms'])}"
      + (f"  -- {b['wrong']} WRONG ANSWERS" if b["wrong"] else ""))
if sh["big"]:
    k = sh["big"]
    print(f"  shell clock: median {ms(k['median_ms'])} arrival to next arrival, of which answering "
          f"(JSON text and back into a page value, main thread) {ms(k['resolve_median_ms'])}")
first = "-" if c["first_message_ms"] is None else ms(c["first_message_ms"])
print(f"channel ({c['count']} messages): end mark after {ms(c['close_ms'])}, answer after {ms(c['answer_ms'])}, "
      f"first message after {first}; {c['messages_per_second']:,.0f} messages/s")
order = "ok" if c["ok"] else (
    f"FAILED (received {c['received']}, in order {c['in_order']}, answer {c['answer']}, "
    f"closed before answer {c['closed_before_answer']})")
print(f"channel delivery: {order}")
if sh["frames"]:
    print(f"channel, shell side (from the call's arrival): all frames queued after {ms(sh['queued_ms'])}, "
          f"last frame handed to the page after {ms(sh['last_frame_ms'])}; "
          f"main loop in send_to_page {ms(sh['in_sink_ms'])} for {sh['frames']} frames "
          f"({sh['in_sink_ms'] * 1000 / sh['frames']:.1f} us each)")
po = r["page_only"]
print(f"channel, page only ({c['count']} frames straight into the bridge, no shell): "
      f"as calls {ms(po['calls']['ms'])}, as one script each {ms(po['scripts']['ms'])}")
EOF
