"""One scenario from start to verdict: its volume, the checks of its image,
the boot and the judging."""

import os

import qemu_trace
from harness.image import image_verdicts
from harness.judge import judge
from harness.qemu import boot, keep_head, qemu_command, write_script
from harness.volume import prepare


class Run:
    """What one boot of a scenario left, and the verdicts on it."""

    def __init__(self, scenario, work):
        self.scenario = scenario
        self.work = work
        self.com1_path = os.path.join(work, "com1.txt")
        self.com2_path = os.path.join(work, "com2.txt")
        self.int_log = os.path.join(work, "qemu-int.log")


def run_scenario(args, scenario):
    work, fat = prepare(args, scenario)
    run = Run(scenario, work)
    run.image_verdicts = image_verdicts(args, scenario, fat)
    command = qemu_command(args, scenario, fat, run.com1_path, run.com2_path, run.int_log)
    if args.qemu_trace:
        command += qemu_trace.trace_options()
    run.command = command
    write_script(os.path.join(work, "qemu.sh"), command)
    boot(run, command, args.timeout)
    if args.qemu_trace:
        # The trace shares the -D file with -d int: moved out whole, for
        # compare-traces.py, before the interrupt log is cut.
        qemu_trace.split_log(run.int_log, os.path.join(work, "qemu-trace.log"))
    judge(args, run)
    keep_head(run.int_log, 256 * 1024)
    return run
