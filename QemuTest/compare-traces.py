#!/usr/bin/env python3
"""The simulator's device models against QEMU's, register by register.

For each entry of COMPARISONS: boot the QEMU scenario with QEMU's traces
(run-qemu-test.py --qemu-trace), cut the trace to the driver's window (from
the application's line before StartImage to its line after), run the
simulator's scenario that describes the same machine (errlog-sim run --trace
--json; the entry point's accesses), project both the same way and compare
them item by item. Also checks that the simulated machine's UARTs (as the
report gives them at the entry) and the scenario's CMOS bytes hold the values
QEMU's machine had when the driver started.

Prints a table per scenario; exit status 0 when every difference is one of
the documented ones, 1 when one is not, 2 when the run could not be set up.
With --markdown, prints the table for docs/qemu.md instead of the report.

Python 3 standard library only.
"""

import argparse
import collections
import json
import os
import subprocess
import sys

import machine_state
import qemu_trace
import trace_compare
import trace_projection
import trace_window

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.dirname(HERE)

# One entry per machine: the QEMU scenario (run-qemu-test.py) and the
# simulator's scenario that describes it, relative to the source tree.
Comparison = collections.namedtuple("Comparison", "scenario sim_scenario")
COMPARISONS = [
    Comparison("handover", "docs/examples/qemu-pc.json"),
    Comparison("pci-uart", "docs/examples/qemu-pci-uart-machine.json"),
    Comparison("q35-pci-uart", "docs/examples/qemu-q35-pci-uart-machine.json"),
]

SHOWN_DIFFERENCES = 12


def say(text=""):
    print(text, flush=True)


def fail_setup(text):
    say("compare-traces: " + text)
    sys.exit(2)


def run_qemu(args, chosen):
    command = [sys.executable, os.path.join(HERE, "run-qemu-test.py"), "--qemu-trace",
               "--source-dir", args.source_dir, "--build-dir", args.build_dir, "--work-dir", args.work_dir]
    for comparison in chosen:
        command += ["--scenario", comparison.scenario]
    for flag in ("no_build", "install_deps"):
        if getattr(args, flag):
            command.append("--" + flag.replace("_", "-"))
    if args.errlog_sim:
        command += ["--errlog-sim", args.errlog_sim]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        say(result.stdout.decode(errors="replace"))
        fail_setup("the QEMU run failed (exit %d): nothing to compare" % result.returncode)


def sim_accesses(args, scenario_path):
    """The scenario as JSON, the report and the entry point's port accesses."""
    with open(scenario_path) as handle:
        scenario = json.load(handle)
    result = subprocess.run([args.errlog_sim, "run", scenario_path, "--trace", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail_setup("errlog-sim run %s exited %d: %s" % (scenario_path, result.returncode,
                                                        result.stderr.decode(errors="replace").strip()))
    report = json.loads(result.stdout)
    boot = report["boot"]["ioAccesses"]
    trace = report["trace"]["io"][boot["first"]:boot["first"] + boot["count"]]
    accesses = [qemu_trace.Access(i, a["write"], a["port"], a["width"], a["value"]) for i, a in enumerate(trace)]
    return scenario, report, accesses


def group_of(access, machine):
    return trace_projection.project([access], machine)[0].group


def compare_one(args, comparison):
    """(verdict, rows, lines of the report)."""
    lines = []
    trace_path = os.path.join(args.work_dir, comparison.scenario, "qemu-trace.log")
    sim_path = os.path.join(args.source_dir, comparison.sim_scenario)
    lines.append("QEMU: %s" % os.path.relpath(trace_path))
    lines.append("sim:  errlog-sim run %s --trace --json" % comparison.sim_scenario)
    try:
        accesses, events = qemu_trace.read(trace_path)
        checked = qemu_trace.check_device_events(accesses, events)
        first, stop = trace_window.driver_window(accesses)
    except OSError as error:
        fail_setup("%s: %s" % (trace_path, error))
    except (qemu_trace.TraceError, trace_window.WindowError) as error:
        return False, [], lines + ["FAIL " + str(error)]
    lines.append("QEMU's device events agree with its port accesses: %d serial_*, %d pci_cfg_*" % (
        checked["serial"], checked["pci"]))
    window, firmware = trace_window.drop_firmware_polls(accesses[first:stop])
    lines.append("driver's window: QEMU accesses #%d-#%d of %d, %d of them the firmware's" % (
        first, stop - 1, len(accesses), len(firmware)))

    scenario, report, sim = sim_accesses(args, sim_path)
    lines.append("sim: entry %s, %d port accesses" % (report["boot"]["status"], len(sim)))
    matches, mismatches, unseen = machine_state.compare(accesses[:first], report, scenario)
    lines.append("machine when the driver starts: %d values as the scenario gives them, %d differ, %d not seen" % (
        len(matches), len(mismatches), len(unseen)))
    lines += ["  FAIL " + text for text in mismatches]
    lines += ["  " + text for text in unseen]

    machine = trace_projection.Machine.from_run(report, scenario)
    result = trace_compare.compare(trace_projection.project(window, machine), trace_projection.project(sim, machine),
                                   firmware, lambda access: group_of(access, machine))
    # The machine row counts values: seen in QEMU's trace, given by the
    # scenario, both, equal, and differing.
    given = len(matches) + len(mismatches) + len(unseen)
    rows = result.rows() + [("machine at entry", len(matches) + len(mismatches), given,
                             len(matches) + len(mismatches), len(matches), 0, len(mismatches))]
    lines.append("%-16s %7s %7s %9s %6s %10s %12s" % ("device", "QEMU", "sim", "compared", "same", "explained",
                                                     "unexplained"))
    for row in rows:
        lines.append("%-16s %7d %7d %9d %6d %10d %12d" % row)
    by_kind = collections.OrderedDict()
    for difference in result.explained:
        by_kind.setdefault(difference.kind, []).append(difference)
    for kind, differences in by_kind.items():
        lines.append("explained, %d x %s: %s" % (len(differences), kind, trace_compare.EXPLANATIONS[kind]))
        lines.append("  e.g. " + differences[0].text)
    if result.unexplained:
        lines.append("unexplained: %d items" % len(result.unexplained))
        shown = 0
        for stretch in result.stretches:
            for text in stretch:
                if shown == SHOWN_DIFFERENCES:
                    break
                lines.append("  " + text)
                shown += 1
        if len(result.unexplained) > shown:
            lines.append("  ... and %d more" % (len(result.unexplained) - shown))
    else:
        lines.append("unexplained: none")
    return not result.unexplained and not mismatches, rows, lines


def markdown(tables):
    out = ["| scenario | device | QEMU accesses | sim accesses | compared | same | explained | unexplained |",
           "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for scenario, rows in tables:
        for row in rows:
            out.append("| `%s` | %s | %d | %d | %d | %d | %d | %d |" % ((scenario,) + row))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="Compare the simulator's device models with QEMU's, "
                                                 "access by access, over the driver's entry.")
    parser.add_argument("--scenario", action="append", choices=[c.scenario for c in COMPARISONS],
                        help="compare only this scenario (repeatable; default: all)")
    parser.add_argument("--source-dir", default=DEFAULT_SOURCE)
    parser.add_argument("--build-dir", help="the uefi build tree (default: SOURCE/build/uefi)")
    parser.add_argument("--work-dir", help="where the QEMU runs go (default: BUILD/QemuTest/compare)")
    parser.add_argument("--errlog-sim", metavar="PATH", help="default: SOURCE/build/host/errlog-sim")
    parser.add_argument("--no-build", action="store_true", help="use the applications as built")
    parser.add_argument("--no-run", action="store_true", help="compare the traces of the last run again")
    parser.add_argument("--install-deps", action="store_true", help="passed on to run-qemu-test.py")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown only")
    args = parser.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.build_dir = os.path.abspath(args.build_dir or os.path.join(args.source_dir, "build", "uefi"))
    args.work_dir = os.path.abspath(args.work_dir or os.path.join(args.build_dir, "QemuTest", "compare"))
    args.errlog_sim = os.path.abspath(args.errlog_sim or os.path.join(args.source_dir, "build", "host", "errlog-sim"))

    chosen = [c for c in COMPARISONS if not args.scenario or c.scenario in args.scenario]
    if not args.no_run:
        run_qemu(args, chosen)
    if not os.access(args.errlog_sim, os.X_OK):
        fail_setup("no errlog-sim at %s: build the host preset or pass --errlog-sim" % args.errlog_sim)

    tables = []
    passed = 0
    for comparison in chosen:
        ok, rows, lines = compare_one(args, comparison)
        tables.append((comparison.scenario, rows))
        passed += ok
        if not args.markdown:
            say("[%s] %s  QEMU's trace against %s" % (comparison.scenario, "PASS" if ok else "FAIL",
                                                      comparison.sim_scenario))
            for line in lines:
                say("    " + line)
            say()
    if args.markdown:
        say(markdown(tables))
    else:
        say("compare-traces: %d passed, %d failed" % (passed, len(chosen) - passed))
    return 0 if passed == len(chosen) else 1


if __name__ == "__main__":
    sys.exit(main())
