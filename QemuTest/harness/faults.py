"""A machine reset explained: the first processor exception in QEMU's
interrupt log (-d int), placed in the driver and named by function and line
from its debug image."""

import os
import re
import shutil
import subprocess

from harness.image import debug_image, debug_image_headers

EXCEPTION_NAMES = {
    0x00: "#DE divide error", 0x01: "#DB debug", 0x03: "#BP breakpoint (int3)", 0x04: "#OF overflow",
    0x05: "#BR bound", 0x06: "#UD invalid opcode", 0x07: "#NM no FPU", 0x08: "#DF double fault",
    0x0D: "#GP general protection", 0x0E: "#PF page fault", 0x10: "#MF x87", 0x11: "#AC alignment",
    0x12: "#MC machine check", 0x13: "#XM SIMD",
}
INT_LOG_LINE = re.compile(r"^\s*\d+: v=([0-9a-f]{2}) e=([0-9a-f]{4}) i=(\d) cpl=\d IP=[0-9a-f]+:([0-9a-f]+)")


def first_exception(int_log):
    """The first processor exception the log shows, as (vector, error, rip)."""
    try:
        with open(int_log, "r", errors="replace") as handle:
            for line in handle:
                match = INT_LOG_LINE.match(line)
                if not match:
                    continue
                vector = int(match.group(1), 16)
                software = match.group(3) == "1"
                if vector < 0x20 or (software and vector == 3):
                    return vector, int(match.group(2), 16), int(match.group(4), 16)
    except OSError:
        pass
    return None


def symbolize(args, scenario, offset):
    """Function and source line at offset into the driver, or None."""
    debug = debug_image(args, scenario)
    tool = shutil.which("llvm-symbolizer-14") or shutil.which("llvm-symbolizer")
    headers = debug_image_headers(args, scenario)
    if tool is None or headers is None:
        return None
    base, _ = headers
    result = subprocess.run([tool, "--obj=" + debug, hex(base + offset)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    text = result.stdout.decode(errors="replace").split("\n")
    if len(text) >= 2 and text[0] and text[0] != "??":
        return "%s at %s" % (text[0], os.path.relpath(text[1], args.source_dir) if text[1].startswith("/") else text[1])
    return None


def describe_reset(args, run):
    """The verdict text of a reset, with its first exception where the log
    shows one; sets run.exception."""
    text = "the machine reset (triple fault; QEMU exit status 0)"
    exception = first_exception(run.int_log)
    run.exception = exception
    if exception is None:
        return text
    vector, error, rip = exception
    driver_base = run.notes.get("driver-image-base")
    driver_size = run.notes.get("driver-image-size")
    where = "RIP 0x%x" % rip
    if driver_base is not None and driver_size and driver_base <= rip < driver_base + driver_size:
        where += " = ErrorLogDxe+0x%x" % (rip - driver_base)
        symbol = symbolize(args, run.scenario, rip - driver_base)
        if symbol:
            where += " (%s)" % symbol
    return text + "; first exception %s, error code 0x%x, at %s" % (
        EXCEPTION_NAMES.get(vector, "vector 0x%x" % vector), error, where)
