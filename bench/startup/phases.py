#!/usr/bin/env python3
"""Summarises the start-up phases that probe.py wrote for each run.

  phases.py DIR

DIR holds one file per run, named "<program>.<round>", each with lines
"NAME<TAB>MS[<TAB>DETAIL]" (MS from spawn).  Prints, for every phase, the
median over the runs for each program (a phase seen more than once in a run
counts at its first time), then the script modules the shell's start page
fetched before the first paint and their total size.
"""

import collections
import os
import statistics
import sys


def read_runs(folder):
    runs = collections.defaultdict(list)  # program -> list of runs: {name: ms}, [(path, bytes, ms)]
    for entry in sorted(os.listdir(folder)):
        program, _, rnd = entry.rpartition(".")
        if not program or not rnd.isdigit():
            continue
        marks, assets = {}, []
        with open(os.path.join(folder, entry)) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 2:
                    continue
                name, ms = fields[0], float(fields[1])
                if name == "asset":
                    path, _, size = fields[2].partition(" ") if len(fields) > 2 else ("", "", "0")
                    assets.append((path, int(size or 0), ms))
                else:
                    marks.setdefault(name, ms)
        runs[program].append((marks, assets))
    return runs


def main():
    runs = read_runs(sys.argv[1])
    programs = [p for p in ("bare", "shell") if p in runs] + sorted(set(runs) - {"bare", "shell"})
    medians = {p: {} for p in programs}
    for p in programs:
        values = collections.defaultdict(list)
        for marks, assets in runs[p]:
            for name, ms in marks.items():
                values[name].append(ms)
            scripts = [ms for path, _, ms in assets if path.endswith(".js")]
            if scripts:
                values["last-script-served"].append(max(scripts))
        medians[p] = {name: statistics.median(v) for name, v in values.items()}

    # In the shell's order, which has every phase the bare window has and more.
    lead = medians.get("shell") or medians[programs[0]]
    order = sorted({n for m in medians.values() for n in m},
                   key=lambda n: lead.get(n, min(m[n] for m in medians.values() if n in m)))
    print("Start-up phases, median ms from spawn (page:* are the page's own marks):")
    print("  " + f"{'phase':<26}" + "".join(f"{p:>10}" for p in programs))
    for name in order:
        cells = "".join(f"{medians[p][name]:>10.1f}" if name in medians[p] else f"{'-':>10}" for p in programs)
        print(f"  {name:<26}{cells}")

    if "shell" in runs and runs["shell"]:
        # Every run fetches the same files; the first one stands for all.
        _, assets = runs["shell"][0]
        scripts = [(path, size) for path, size, _ in assets if path.endswith(".js")]
        total = sum(size for _, size in scripts)
        print()
        print(f"JavaScript the start page loaded before its first paint: {len(scripts)} modules, "
              f"{total} bytes ({total / 1024:.1f} KiB, uncompressed)")
        for path, size in scripts:
            print(f"    {size:>9}  {path}")


if __name__ == "__main__":
    main()
