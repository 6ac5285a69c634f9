"""The serial transcripts: COM2 carries only the driver; COM1 carries the
firmware's console, then the application's lines (CHECK, NOTE, RESULT) mixed
with the driver's."""

import difflib
import re

ENTRY_BANNER = b"*****************************DXE Error Log Driver Entry*********************\r\n"
EXIT_BANNER = b"*****************************DXE Error Log Driver Exit*********************\r\n"
# Without a HOB list the driver's HOB-list constructor fails its assertion;
# with the image's breakpoint setting that ends the run in a reset.
NO_HOB_LIST_ASSERT = re.compile(rb"^ASSERT \S+\(\d+\): !EFI_ERROR \(Status\)\r\n$")

APP_START = b"NOTE qemu-test start"
APP_LINE = re.compile(rb"^(CHECK |NOTE |RESULT: )")
CHECK_LINE = re.compile(r"^CHECK (\S+): (PASS|FAIL) ?(.*)$")
RESULT_LINE = re.compile(r"^RESULT: (PASS|FAIL) (\d+) checks, (\d+) failed$")

def lines_of(data):
    return data.splitlines(keepends=True)


def app_part(com1):
    """COM1 from the application's first line on: the firmware's own boot
    messages come before it."""
    index = com1.find(APP_START)
    if index < 0:
        return None
    return com1[com1.rfind(b"\n", 0, index) + 1:]


def driver_part_of_com1(com1):
    """What COM1 carries besides the application's lines once the
    application runs: the driver's output, and anything the firmware adds."""
    part = app_part(com1)
    if part is None:
        return None
    return b"".join(line for line in lines_of(part) if not APP_LINE.match(line))


def parse_checks(com1):
    """The application's lines: its checks as (name, PASS or FAIL, text), its
    notes by key (with their value, or None), its verdict line or None."""
    checks = []
    notes = {}
    result = None
    for raw in lines_of(app_part(com1) or b""):
        line = raw.decode(errors="replace").rstrip("\r\n")
        match = CHECK_LINE.match(line)
        if match:
            checks.append((match.group(1), match.group(2), match.group(3)))
            continue
        match = RESULT_LINE.match(line)
        if match:
            result = (match.group(1), int(match.group(2)), int(match.group(3)))
            continue
        if line.startswith("NOTE "):
            body = line[5:]
            # A value is hex with 0x (an address, a register) or decimal (a
            # count, a size).
            key, _, value = body.rpartition(" ")
            if value.startswith("0x") and key:
                try:
                    notes[key] = int(value, 16)
                except ValueError:
                    pass
            elif value.isdigit() and key:
                notes[key] = int(value)
            else:
                notes[body] = None
    return checks, notes, result


def show_line_diff(a, b, name_a, name_b):
    """A unified diff of two transcripts, a line each, control bytes escaped."""
    return "\n".join(difflib.unified_diff([repr(l)[2:-1] for l in lines_of(a)], [repr(l)[2:-1] for l in lines_of(b)],
                                          name_a, name_b, lineterm=""))
