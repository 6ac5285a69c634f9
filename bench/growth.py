#!/usr/bin/env python3
"""How errlog-sim's cost grows with its input: scenarios with 1x, 2x and 4x
as many steps, PCI functions and signalled events, each run by the tool, with
the real time of the whole run and its growth over the size before. A ratio
near 2 is linear growth; near 4 would be quadratic.

    bench/growth.py [--tool build/bench/errlog-sim] [--runs 3]

Prints one Markdown table. Times are the fastest of --runs runs. Python 3
standard library only.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TOOL = os.path.join(os.path.dirname(HERE), "build", "bench", "errlog-sim")


def appends(count):
    return {"steps": [{"call": "AddErrorLog", "values": [i, 0, 0, 0, 0, 0]} for i in range(count)]}


def signals(count):
    return {"steps": [{"call": "SignalErrorLog", "context": i} for i in range(count)]}


def pci_functions(count):
    """`count` endpoints, 250 on each bus behind its own bridge on bus 0."""
    buses = (count + 249) // 250
    functions = [{"bus": 0, "device": 1 + k // 8, "function": k % 8, "bridge": True,
                  "busNumbers": [0, k + 1, k + 1]} for k in range(buses)]
    for index in range(count):
        bus, slot = divmod(index, 250)
        functions.append({"bus": bus + 1, "device": slot // 8, "function": slot % 8})
    return {"machine": {"pci": {"functions": functions}}}


INPUTS = [
    ("steps (AddErrorLog)", appends, 5000),
    ("PCI functions", pci_functions, 2500),
    ("signalled events", signals, 500),
]


def fastest_run(tool, path, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run([tool, "run", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"growth: {tool} run {path} exited {result.returncode}: "
                     f"{result.stderr.decode(errors='replace').strip()}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=DEFAULT_TOOL, help="the errlog-sim to run (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=3, help="runs per size; the fastest counts (default: 3)")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"growth: {args.tool}: not an executable errlog-sim (build it, or give --tool)")

    print("### Cost against input size\n")
    print(f"`bench/growth.py`: the real time of `errlog-sim run` ({os.path.relpath(args.tool)}), fastest of "
          f"{args.runs}, for 1x, 2x and 4x of each input; growth is the time over the time at half the size "
          "(2.0: linear).\n")
    print("| input | count | time (ms) | growth |")
    print("| ----- | ----: | --------: | -----: |")
    with tempfile.TemporaryDirectory() as work:
        for name, make, base in INPUTS:
            previous = None
            for factor in (1, 2, 4):
                count = base * factor
                path = os.path.join(work, f"{make.__name__}-{count}.json")
                with open(path, "w") as out:
                    json.dump(make(count), out)
                seconds = fastest_run(args.tool, path, args.runs)
                growth = "" if previous is None else f"{seconds / previous:.2f}"
                print(f"| {name} | {count:,} | {seconds * 1000:,.0f} | {growth} |")
                previous = seconds
    print()


if __name__ == "__main__":
    main()
