#!/usr/bin/env python3
"""Runs ErrorLogDxe.efi under real UEFI firmware (U-Boot's, in QEMU) and
judges what the serial ports and the test application report.

Each scenario boots one test application (QemuTest/App) as bootx64.efi from
a FAT folder. The application plays the earlier boot phase, loads the
embedded driver and checks it as a client; it ends QEMU through the
isa-debug-exit port: status 33 is its pass, 35 its failure. A machine reset
(a failed assertion breaks into int3, which this firmware cannot handle: a
triple fault) makes QEMU exit with 0 under -no-reboot.

The patched-level scenario runs a copy of the image that errlog-sim (the
host build's tool) changed: `errlog-sim image --set DebugPrintLevelDefault=...`.
The harness also asks errlog-sim which level settings the image as built
holds, for handover's explicit check. The pci-uart scenario runs the
qemu-pci-uart board's image on a machine with a PCI 16550 behind a bridge,
q35-pci-uart the qemu-q35-pci-uart board's image on QEMU's q35 machine with
the 16550 behind a PCI Express root port, no-com2 the image as built on a
machine without COM2; all three must print what handover prints, byte for
byte. The harness reads the image's settings and headers with errlog-sim
image --json.

The parts are in QemuTest/harness. Python 3 standard library only.
"""

import argparse
import concurrent.futures
import os
import sys

from harness.console import rel, say
from harness.gdb import gdb_session
from harness.prerequisites import build, ensure_packages, find_errlog_sim
from harness.reference import compare_with_reference
from harness.report import report
from harness.run import run_scenario
from harness.scenarios import SCENARIOS

DEFAULT_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FIRMWARE = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"


def parse_args():
    parser = argparse.ArgumentParser(
        description="Run ErrorLogDxe.efi under U-Boot's UEFI firmware in QEMU and check it.")
    parser.add_argument("--show", action="store_true", help="print both serial transcripts and every check")
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS],
                        help="run only this scenario (repeatable; default: all)")
    parser.add_argument("--source-dir", default=DEFAULT_SOURCE)
    parser.add_argument("--build-dir", help="the uefi build tree (default: SOURCE/build/uefi)")
    parser.add_argument("--work-dir", help="where each scenario's files go (default: BUILD/QemuTest/run)")
    parser.add_argument("--no-build", action="store_true", help="use the applications as built")
    parser.add_argument("--install-deps", action="store_true",
                        help="install missing QEMU packages through install-deps.sh (needs root)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds per scenario (default 120)")
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parser.add_argument("--jobs", type=int, default=min(4, processors),
                        help="scenarios run at once (default: the processors this process may use, at most 4)")
    parser.add_argument("--firmware", default=os.environ.get("QEMU_TEST_FIRMWARE", DEFAULT_FIRMWARE))
    parser.add_argument("--errlog-sim", metavar="PATH",
                        help="the host build's errlog-sim (default: SOURCE/build/host/errlog-sim, built when needed)")
    parser.add_argument("--gdb", metavar="SCENARIO", choices=[s.name for s in SCENARIOS],
                        help="run SCENARIO once, then start it again halted with QEMU's gdb stub")
    parser.add_argument("--qemu-trace", action="store_true",
                        help="also write QEMU's port, serial and PCI configuration traces to qemu-trace.log")
    args = parser.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.build_dir = os.path.abspath(args.build_dir or os.path.join(args.source_dir, "build", "uefi"))
    args.work_dir = os.path.abspath(args.work_dir or os.path.join(args.build_dir, "QemuTest", "run"))
    if args.errlog_sim:
        args.errlog_sim = os.path.abspath(args.errlog_sim)
    return args


def main():
    args = parse_args()
    ensure_packages(args)
    if not args.no_build:
        build(args)

    wanted = {args.gdb} if args.gdb else set(args.scenario or (s.name for s in SCENARIOS))
    if not args.gdb:
        # A scenario that must repeat another's output runs with that one.
        wanted |= {s.same_output_as for s in SCENARIOS if s.name in wanted and s.same_output_as}
    chosen = [s for s in SCENARIOS if s.name in wanted]
    args.errlog_sim = find_errlog_sim(args)

    if args.gdb:
        return gdb_session(args, chosen[0])

    driver = os.path.join(args.build_dir, "ErrorLogDxe.efi")
    say("ErrorLogDxe.efi under U-Boot's UEFI firmware (%s), qemu-system-x86_64 -machine %s, TCG" % (
        args.firmware, "/".join(sorted({s.machine for s in chosen}))))
    say("driver image: %s (%d bytes)" % (rel(driver), os.path.getsize(driver))
        if os.path.exists(driver) else "driver image: %s missing" % driver)
    say()
    # Each QEMU keeps a processor busy, through the firmware's autoboot
    # countdown too: run as many at once as there are processors.
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = list(pool.map(lambda scenario: run_scenario(args, scenario), chosen))
    by_name = {run.scenario.name: run for run in runs}
    for run in runs:
        if run.scenario.same_output_as:
            compare_with_reference(run, by_name[run.scenario.same_output_as])
    for run in runs:
        report(args, run)
    passed = sum(run.passed for run in runs)
    say("qemu: %d passed, %d failed" % (passed, len(runs) - passed))
    return 0 if passed == len(runs) else 1


if __name__ == "__main__":
    sys.exit(main())
