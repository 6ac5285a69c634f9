"""The verdicts on one run: how QEMU ended, what the application reported,
how long it took, and what the driver wrote to each port."""

from harness.faults import describe_reset
from harness.transcript import (ENTRY_BANNER, EXIT_BANNER, NO_HOB_LIST_ASSERT, driver_part_of_com1, lines_of,
                                parse_checks, show_line_diff)

EXIT_APP_PASS = 33   # (0x10 << 1) | 1
EXIT_APP_FAIL = 35   # (0x11 << 1) | 1
EXIT_RESET = 0       # triple fault with -no-reboot


class Verdicts(list):
    """(ok, text) pairs: ok True or False for a verdict, None for a note."""

    def verdict(self, ok, text):
        self.append((bool(ok), text))

    def info(self, text):
        self.append((None, text))


def driver_ports(run):
    """Each port of the machine with what the driver wrote there."""
    return [("COM1", run.com1_driver)] + ([("COM2", run.com2)] if run.scenario.com2 else [])


def judge_ending(args, run, verdicts):
    scenario = run.scenario
    if run.timed_out:
        verdicts.verdict(False, "QEMU still running after %d s: the run hung (killed)" % args.timeout)
    elif run.status == EXIT_RESET:
        verdicts.verdict(scenario.expect == "assert-reset", describe_reset(args, run))
    elif run.status == EXIT_APP_PASS:
        verdicts.verdict(scenario.expect == "pass", "the application reported pass (QEMU exit status 33)")
    elif run.status == EXIT_APP_FAIL:
        verdicts.verdict(False, "the application reported failure (QEMU exit status 35)")
    else:
        verdicts.verdict(False, "QEMU exited with status %s: %s" % (run.status, run.qemu_output.strip()[-400:]))


def judge_checks(run, verdicts):
    """The application's own checks and its verdict line."""
    scenario = run.scenario
    names = [name for name, _, _ in run.checks]
    failed = [name for name, state, _ in run.checks if state != "PASS"]
    missing = [name for name in scenario.checks if name not in names]
    verdicts.verdict(not failed, "application checks: %d reported, %d failed%s" % (
        len(run.checks), len(failed), (" (" + ", ".join(failed) + ")") if failed else ""))
    verdicts.verdict(not missing, "every expected check reported" if not missing
                     else "checks never reported: " + ", ".join(missing))
    if scenario.expect == "pass":
        ok = run.result is not None and run.result[0] == "PASS" and run.result[1] == len(run.checks)
        verdicts.verdict(ok, "application verdict line: %s" % ("RESULT: %s %d checks, %d failed" % run.result
                                                               if run.result else "missing"))
    else:
        verdicts.verdict(run.result is None, "no application verdict line: the driver ended the run"
                         if run.result is None
                         else "the application reached its verdict, but the driver should have stopped the machine")


def judge_timing(run, verdicts):
    scenario = run.scenario
    if scenario.app_seconds is not None:
        if run.app_started_at is None or run.timed_out:
            verdicts.verdict(False, "start-up in bounded time: no application line, or the run hung")
        else:
            span = run.elapsed - run.app_started_at
            verdicts.verdict(span <= scenario.app_seconds, "application start to QEMU's exit in %.2f s (bound %.1f s)"
                             % (span, scenario.app_seconds))
    iir = run.notes.get("pci-uart-iir as the firmware left it")
    if iir is not None:
        verdicts.info("the firmware left the PCI UART's IIR at 0x%02x: FIFOs %s" % (iir, "on" if iir & 0xC0 else "off"))


def judge_ports(run, verdicts):
    """The serial ports: the driver writes the same bytes to COM1 and COM2."""
    scenario = run.scenario
    com1_driver = driver_part_of_com1(run.com1)
    run.com1_driver = com1_driver or b""
    run.serial_diff = None
    if com1_driver is None:
        verdicts.verdict(False, "COM1: the application's start line is missing")
    elif not scenario.com2:
        verdicts.info("no COM2 on this machine (one -serial): COM1 alone carries the driver's output")
    else:
        same = com1_driver == run.com2
        if not same:
            run.serial_diff = show_line_diff(com1_driver, run.com2, "COM1 (driver lines)", "COM2")
        verdicts.verdict(same and run.com2, "driver output identical on COM1 and COM2 (%d lines)"
                         % len(lines_of(run.com2)) if same and run.com2
                         else "driver output differs between COM1 and COM2" if not same else "no driver output on COM2")
    for port, data in driver_ports(run):
        if scenario.expect == "pass":
            judge_banners(scenario, port, data, verdicts)
        else:
            asserts = [line for line in lines_of(data) if NO_HOB_LIST_ASSERT.match(line)]
            verdicts.verdict(len(asserts) == 1, "%s: the driver's assertion line: %s" % (
                port, asserts[0].decode(errors="replace").strip() if asserts else "missing"))
    if scenario.patch and run.com2.count(ENTRY_BANNER) == 1:
        verdicts.info("the banners come out though CMOS selects level 0: the level in the image's data is in effect")


def judge_banners(scenario, port, data, verdicts):
    entry = data.find(ENTRY_BANNER)
    exit_ = data.find(EXIT_BANNER)
    if scenario.exit_banner:
        ok = entry >= 0 and exit_ > entry
        verdicts.verdict(ok and data.count(ENTRY_BANNER) == 1 and data.count(EXIT_BANNER) == 1,
                         "%s: entry banner, then exit banner, once each" % port if ok
                         else "%s: entry banner %s, exit banner %s" % (
                             port, "at byte %d" % entry if entry >= 0 else "missing",
                             "at byte %d" % exit_ if exit_ >= 0 else "missing"))
    else:
        verdicts.verdict(data.count(ENTRY_BANNER) == 1, "%s: entry banner once" % port)
        verdicts.info("%s: exit banner %s" % (port, "after it" if exit_ > entry >= 0 else "not printed"))


def judge(args, run):
    """Sets run.verdicts and run.passed from everything the run left."""
    verdicts = Verdicts(run.image_verdicts)
    run.checks, run.notes, run.result = parse_checks(run.com1)
    judge_ending(args, run, verdicts)
    judge_checks(run, verdicts)
    judge_timing(run, verdicts)
    judge_ports(run, verdicts)
    run.verdicts = verdicts
    run.passed = all(ok is not False for ok, _ in verdicts)
