"""The summary of one run: its verdicts, and, when it failed or --show asks,
the transcripts and the diffs behind them."""

import re

from harness.console import rel, say
from harness.transcript import app_part, lines_of

ANSI = re.compile(rb"\x1b(\[[0-9;?]*[A-Za-z]|[78])")


def printable(data):
    text = ANSI.sub(b"", data).replace(b"\r\n", b"\n").replace(b"\r", b"")
    return text.decode(errors="replace")


def indent(text, prefix="    | "):
    return "\n".join(prefix + line for line in text.rstrip("\n").split("\n")) if text.strip() else prefix + "(empty)"


def report(args, run):
    scenario = run.scenario
    head = "PASS" if run.passed else "FAIL"
    timing = "boot to exit %.2f s" % run.elapsed
    if run.app_started_at is not None:
        timing += " (application up at %.2f s" % run.app_started_at
        if run.driver_spoke_at is not None:
            timing += ", driver's first byte at %.2f s" % run.driver_spoke_at
        timing += ")"
    say("[%s] %s  %s" % (scenario.name, head, scenario.summary))
    say("    %s" % timing)
    for ok, text in run.verdicts:
        say("    %s %s" % ({True: "ok  ", False: "FAIL", None: "    "}[ok], text))
    base = run.notes.get("driver-image-base")
    if base is not None:
        say("    driver loaded at 0x%x (gdb: see docs/qemu.md)" % base)
    show = args.show or not run.passed
    if show:
        if getattr(run, "serial_diff", None):
            say("    COM1 driver lines vs COM2:")
            say(indent(run.serial_diff))
        for port, diff in getattr(run, "reference_diffs", []):
            say("    %s vs %s's COM2:" % (port, scenario.same_output_as))
            say(indent(diff))
        if scenario.com2:
            say("    COM2 (the driver only):")
            say(indent(printable(run.com2)))
        part = app_part(run.com1)
        if part is None:
            say("    COM1 (firmware console, last 40 lines; no application line):")
            say(indent("\n".join(printable(run.com1).split("\n")[-40:])))
        else:
            skipped = len(lines_of(run.com1)) - len(lines_of(part))
            say("    COM1 from the application's first line (%d firmware lines before it in %s):" % (
                skipped, rel(run.com1_path)))
            say(indent(printable(part)))
    say("    files: %s" % rel(run.work))
    say()
