#!/usr/bin/env python3
"""Runs one program for the start-up benchmark and reports on it.

  probe.py first-paint --timeout S -- PROGRAM [ARGS...]
      Starts PROGRAM (which must honour TAVELO_BENCH_FIRST_PAINT) and prints
      the milliseconds from spawn until it writes the line "first-paint".
      With --phases FILE it also sets TAVELO_BENCH_PHASES and writes what the
      program reported on the way, one "NAME<TAB>MS[<TAB>DETAIL]" line each,
      MS counted from spawn: its "phase NAME NS [DETAIL]" lines (NS on
      CLOCK_MONOTONIC, the clock used here) and the page's own timings from
      its "page JSON" line.  With --seed-script FILE, a seeding run comes
      first in the same fresh HOME: PROGRAM runs with FILE as its injected
      script, which must post "seeded"; the cache folder is then emptied, so
      the timed run finds the seeded storage but no warm caches.
  probe.py memory --idle S --label NAME -- PROGRAM [ARGS...]
      Starts PROGRAM normally, lets it settle for S seconds, then prints the
      peak (VmHWM) and current (VmRSS) resident memory of it and all of its
      descendant processes, and ends it.

Each run gets a fresh HOME with its own XDG directories, so no cache or
storage from an earlier run can make a start look warmer than it is.  The
HOME is made here rather than by the calling script because this
interpreter may itself be found through HOME.

Exit status: 0 on success, 1 when the program did not get as far as asked
(exited early, timed out, died while idle).  Details go to stderr.
"""

import argparse
import json
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKER = b"first-paint\n"


def phase_rows(output, start_ns, epoch_minus_mono_ns):
    """The phases in the program's output before the marker, as (name, ms, detail)."""
    rows = []
    for line in output.split(MARKER)[0].decode(errors="replace").splitlines():
        if line.startswith("phase "):
            parts = line.split(" ", 3)
            if len(parts) < 3 or not parts[2].isdigit():
                continue
            rows.append((parts[1], (int(parts[2]) - start_ns) / 1e6, parts[3] if len(parts) > 3 else ""))
        elif line.startswith("page "):
            try:
                page = json.loads(line[5:])
                origin_mono_ns = page["timeOrigin"] * 1e6 - epoch_minus_mono_ns
                for name, ms in page["marks"].items():
                    rows.append(("page:" + name, (origin_mono_ns + ms * 1e6 - start_ns) / 1e6, ""))
            except (ValueError, KeyError, TypeError):
                continue
    return sorted(rows, key=lambda row: row[1])


def fresh_home(parent):
    home = tempfile.mkdtemp(prefix="home.", dir=parent)
    env = dict(os.environ)
    env["HOME"] = home
    for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                     ("XDG_CACHE_HOME", ".cache"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700)
        env[var] = path
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    return home, env


def children_of():
    """Maps each pid to the pids whose parent it is, from /proc/*/stat."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields start
        # after the last ')'.
        fields = stat[stat.rindex(b")") + 2:].split()
        table.setdefault(int(fields[1]), []).append(int(entry))
    return table


def descendants(pid):
    table = children_of()
    found, todo = [], [pid]
    while todo:
        for child in table.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_process(proc, signum, grace):
    """Signals the program, waits for it, then clears out whatever it left
    behind in its process group (its web and network processes)."""
    leftovers = descendants(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signum)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            print(f"probe: {proc.args[0]} still running {grace} s after signal {signum}; killing it",
                  file=sys.stderr)
            proc.kill()
            proc.wait()
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in leftovers):
        time.sleep(0.05)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for p in leftovers:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def spawn(command, env, home, stdout):
    log = open(os.path.join(home, "stderr.log"), "wb")
    proc = subprocess.Popen(command, env=env, cwd=home, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=log, start_new_session=True)
    log.close()
    return proc


def show_log(home):
    try:
        with open(os.path.join(home, "stderr.log"), "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return
    if lines:
        print("probe: last lines of its stderr:", file=sys.stderr)
        for line in lines[-15:]:
            print("    " + line, file=sys.stderr)


def wait_for_marker(proc, timeout):
    """Everything PROGRAM wrote up to its marker, or None when it did not get there."""
    seen = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while MARKER not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(timeout=left):
                return None
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            seen += chunk
    return seen


def seed(args, env, home):
    seed_env = dict(env, TAVELO_BENCH_FIRST_PAINT=args.seed_script, TAVELO_BENCH_PHASES="1")
    proc = spawn(args.command, seed_env, home, subprocess.PIPE)
    seen = wait_for_marker(proc, args.timeout)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    end_process(proc, signal.SIGTERM, 5)
    proc.stdout.close()
    if seen is None or b"\npage seeded\n" not in b"\n" + seen:
        report = (seen or b"").decode(errors="replace").strip().splitlines()
        print(f"probe: the seeding run did not seed: {report[-2:] if report else 'no output'}", file=sys.stderr)
        show_log(home)
        return False
    cache = env["XDG_CACHE_HOME"]
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache, mode=0o700)
    return True


def first_paint(args, env, home):
    if args.seed_script and not seed(args, env, home):
        return 1
    env["TAVELO_BENCH_FIRST_PAINT"] = args.script
    if args.phases:
        env["TAVELO_BENCH_PHASES"] = "1"
    # The page reports times on the wall clock; this maps them onto the monotonic one.
    epoch_minus_mono = time.time_ns() - time.monotonic_ns()
    start = time.monotonic_ns()
    proc = spawn(args.command, env, home, subprocess.PIPE)
    painted_at = None
    seen = b""
    deadline = time.monotonic() + args.timeout
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while painted_at is None:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(timeout=left):
                break
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if MARKER in seen:
                painted_at = time.monotonic_ns()
    if painted_at is None:
        if proc.poll() is None:
            print(f"probe: {args.command[0]} printed no first-paint within {args.timeout:g} s",
                  file=sys.stderr)
        else:
            print(f"probe: {args.command[0]} exited with status {proc.returncode} before first-paint",
                  file=sys.stderr)
        end_process(proc, signal.SIGTERM, 5)
        show_log(home)
        return 1
    # The program quits by itself after the marker; give it time to do so.
    try:
        proc.wait(timeout=10)
        if proc.returncode != 0:
            print(f"probe: warning: {args.command[0]} exited with status {proc.returncode} after first-paint",
                  file=sys.stderr)
    except subprocess.TimeoutExpired:
        print(f"probe: warning: {args.command[0]} did not quit after first-paint", file=sys.stderr)
    end_process(proc, signal.SIGTERM, 5)
    proc.stdout.close()
    if args.phases:
        with open(args.phases, "w") as f:
            for name, ms, detail in phase_rows(seen, start, epoch_minus_mono):
                f.write(f"{name}\t{ms:.1f}\t{detail}\n" if detail else f"{name}\t{ms:.1f}\n")
            f.write(f"first-paint\t{(painted_at - start) / 1e6:.1f}\n")
    print(f"{(painted_at - start) / 1e6:.1f}")
    return 0


def status_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0])
    return values.get("VmHWM", 0), values.get("VmRSS", 0)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        if argv0:
            return os.path.basename(argv0)
    except OSError:
        pass
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def memory(args, env, home):
    env.pop("TAVELO_BENCH_FIRST_PAINT", None)
    proc = spawn(args.command, env, home, subprocess.DEVNULL)
    time.sleep(args.idle)
    if proc.poll() is not None:
        print(f"probe: {args.command[0]} exited with status {proc.returncode} within {args.idle:g} s",
              file=sys.stderr)
        show_log(home)
        return 1
    rows = []
    for pid in [proc.pid] + descendants(proc.pid):
        try:
            rows.append((process_name(pid), pid) + status_kib(pid))
        except OSError:
            continue  # ended while we looked
    end_process(proc, signal.SIGTERM, 10)

    mib = 1024.0
    print(f"  {args.label} after {args.idle:g} s idle:")
    for name, pid, hwm, rss in rows:
        print(f"    {name:<28} pid {pid:>7}   peak {hwm / mib:7.1f} MiB   rss {rss / mib:7.1f} MiB")
    total_hwm = sum(r[2] for r in rows)
    total_rss = sum(r[3] for r in rows)
    print(f"    {'total (' + str(len(rows)) + ' processes)':<40}   peak {total_hwm / mib:7.1f} MiB"
          f"   rss {total_rss / mib:7.1f} MiB")
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    fp = sub.add_parser("first-paint")
    fp.add_argument("--timeout", type=float, default=30)
    fp.add_argument("--script", required=True)
    fp.add_argument("--phases", default=None, help="file for the start-up phases")
    fp.add_argument("--seed-script", default=None, help="script for a seeding run before the timed one")
    mem = sub.add_parser("memory")
    mem.add_argument("--idle", type=float, default=5)
    mem.add_argument("--label", required=True)
    for p in (fp, mem):
        p.add_argument("--tmp", default=None, help="folder for the fresh HOME")
        p.add_argument("command", nargs="+")
    args = parser.parse_args()

    # The program runs inside its fresh HOME, so a relative path must be
    # resolved here first.
    program = shutil.which(args.command[0])
    if program is None:
        print(f"probe: cannot start {args.command[0]}: no such executable", file=sys.stderr)
        return 1
    args.command[0] = os.path.abspath(program)

    home, env = fresh_home(args.tmp)
    try:
        return (first_paint if args.mode == "first-paint" else memory)(args, env, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
