#!/usr/bin/env python3
"""What errlog-sim's pictures and traces of a run cost: every example of
docs/examples and a run with both UARTs stuck (bench/both-uarts-stuck.json),
each run once with --vcd, --timeline and --trace-events, with the size of
each file, and once with --json --trace; the real time and the peak memory
of each run (its maximum resident set, as getrusage gives it through wait4,
which `errlog_bench peak-memory` reads: a child of Python would start with
Python's pages). The stuck run once more with --vcd-each-access, which draws
every poll.

    bench/pictures.py [--tool build/bench/errlog-sim] [--bench build/bench/bench/errlog_bench]

Prints one Markdown table. Exits 1 when a bound does not hold: the stuck
run's VCD below 10 MB and its timeline below 2 MB, no run above 256 MiB of
memory. Python 3 standard library only.
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_TOOL = os.path.join(ROOT, "build", "bench", "errlog-sim")
DEFAULT_BENCH = os.path.join(ROOT, "build", "bench", "bench", "errlog_bench")
STUCK = os.path.join(HERE, "both-uarts-stuck.json")
MB = 1000 * 1000
MIB = 1024 * 1024
MAX_VCD, MAX_SVG, MAX_MEMORY = 10 * MB, 2 * MB, 256 * MIB


def measured_run(bench, command):
    """(seconds, peak resident bytes) of one run, which must succeed."""
    start = time.perf_counter()
    run = subprocess.run([bench, "peak-memory", *command], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"pictures: {bench} peak-memory exited {run.returncode}: {run.stderr.strip()}")
    status, peak = (int(field) for field in run.stdout.split())
    if status != 0:
        sys.exit(f"pictures: {' '.join(command)} exited {status}: {run.stderr.strip()}")
    return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=DEFAULT_TOOL, help="the errlog-sim to run (default: %(default)s)")
    parser.add_argument("--bench", default=DEFAULT_BENCH, help="the errlog_bench to measure with (default: %(default)s)")
    args = parser.parse_args()
    for path, what in ((args.tool, "errlog-sim"), (args.bench, "errlog_bench")):
        if not os.access(path, os.X_OK):
            sys.exit(f"pictures: {path}: not an executable {what} (build it, or give its option)")

    runs = [(os.path.relpath(path, ROOT), path, []) for path in sorted(glob.glob(os.path.join(ROOT, "docs/examples/*.json")))]
    runs.append((os.path.relpath(STUCK, ROOT), STUCK, []))
    runs.append((os.path.relpath(STUCK, ROOT) + ", `--vcd-each-access`", STUCK, ["--vcd-each-access"]))

    print("### Pictures and traces of a run\n")
    print(f"`bench/pictures.py`: `errlog-sim run` ({os.path.relpath(args.tool)}) of each example and of a run with "
          "both UARTs stuck, once with `--vcd`, `--timeline` and `--trace-events` (the files' sizes) and once with "
          "`--json --trace` (to /dev/null); the real time and the process's peak memory of each (maximum resident "
          "set, from `getrusage` through `wait4`, in `errlog_bench peak-memory`).\n")
    print("| scenario | VCD (bytes) | timeline SVG (bytes) | trace events (bytes) | pictures: time (s) | "
          "pictures: peak (MiB) | `--json --trace`: time (s) | `--json --trace`: peak (MiB) |")
    print("| -------- | ----------: | -------------------: | -------------------: | -----------------: | "
          "-------------------: | -------------------------: | ---------------------------: |")
    problems = []
    with tempfile.TemporaryDirectory() as work:
        files = {kind: os.path.join(work, "run." + kind) for kind in ("vcd", "svg", "json")}
        for name, path, extra in runs:
            command = [args.tool, "run", path, "--vcd", files["vcd"], "--timeline", files["svg"],
                       "--trace-events", files["json"], *extra]
            seconds, peak = measured_run(args.bench, command)
            sizes = {kind: os.path.getsize(file) for kind, file in files.items()}
            traced = "| | |"
            peaks = [peak]
            if not extra:
                trace_seconds, trace_peak = measured_run(args.bench, [args.tool, "run", path, "--json", "--trace"])
                traced = f"| {trace_seconds:.2f} | {trace_peak / MIB:,.1f} |"
                peaks.append(trace_peak)
            print(f"| {name} | {sizes['vcd']:,} | {sizes['svg']:,} | {sizes['json']:,} | {seconds:.2f} | "
                  f"{peak / MIB:,.1f} {traced}")
            if max(peaks) > MAX_MEMORY:
                problems.append(f"{name}: peak memory {max(peaks):,} bytes, above {MAX_MEMORY:,}")
            if path == STUCK and not extra and (sizes["vcd"] >= MAX_VCD or sizes["svg"] >= MAX_SVG):
                problems.append(f"{name}: VCD {sizes['vcd']:,} bytes, SVG {sizes['svg']:,} bytes, "
                                f"not below {MAX_VCD:,} and {MAX_SVG:,}")
    print()
    for problem in problems:
        print(f"pictures: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
