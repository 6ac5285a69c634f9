"""The driver's window in QEMU's port accesses, and the firmware's own
accesses inside it.

The test application prints its lines on COM1 itself (QemuTest/App/
Report.cpp: poll LSR until THRE, write THR), so every byte of a line is a
THR write to 0x3F8 in the trace. The window opens after the last byte of the
application's line before StartImage and closes before its line after:

- the closing line, the result of StartImage, must be found exactly once,
  whole, in the bytes written to COM1's THR (writes to 0x3F8 while LCR.DLAB
  is clear: a divisor write is no byte of a line); the opening line is the
  application's last line before it (a line that starts as the application's
  do, CHECK or NOTE; the driver's own lines between them start otherwise),
  whichever scenario printed what before starting the driver;
- between the first and the last byte of a marker line there may be only the
  application's own accesses (COM1 LSR reads, COM1 THR writes); anything else
  means the cut would not be clean;
- the application polls LSR before each byte, so the run of COM1 LSR reads
  right before the first byte of the closing line is its poll, not the
  driver's. A driver whose last access was a COM1 LSR wait would lose it here
  and show a difference against the simulator, never pass by it.

Inside the window the firmware (U-Boot) checks its two input consoles once as
StartImage begins: a read of COM1's LSR followed at once by a read of the
keyboard controller's status port. The driver never touches the keyboard
controller, so such pairs are taken out as the firmware's.

Python 3 standard library only.
"""

import re

COM1 = 0x3F8
THR = 0
LCR = 3
LSR = 5
DLAB = 0x80
KEYBOARD_STATUS_PORT = 0x64

# The application's first line after StartImage (TestApp.cpp), and the
# lines it prints before it.
CLOSING_LINE = rb"CHECK driver-start: [^\r\n]*\r\n"
APPLICATION_LINE = rb"(?:^|(?<=\n))(?:CHECK|NOTE) [^\r\n]*\r\n"


class WindowError(Exception):
    pass


def console_bytes(accesses, console=COM1):
    """The bytes written to the console's THR and, for each, its index in
    accesses."""
    dlab = False
    data = bytearray()
    where = []
    for position, access in enumerate(accesses):
        if not access.write or access.port not in (console + THR, console + LCR):
            continue
        if access.port == console + LCR:
            dlab = bool(access.value & DLAB)
        elif not dlab:
            data.append(access.value)
            where.append(position)
    return bytes(data), where


def _closing_line(data):
    found = list(re.finditer(CLOSING_LINE, data))
    if len(found) != 1:
        raise WindowError("the application's closing line (%s) is in COM1's output %d times, not once" % (
            CLOSING_LINE.decode(), len(found)))
    return found[0]


def _opening_line(data, closing):
    found = list(re.finditer(APPLICATION_LINE, data[:closing.start()]))
    if not found:
        raise WindowError("no line of the application's before its closing line")
    return found[-1]


def _own_accesses_only(accesses, first, last, what, console):
    for access in accesses[first:last + 1]:
        if not ((access.write and access.port == console + THR) or
                (not access.write and access.port == console + LSR)):
            raise WindowError("an access to port 0x%x inside the application's %s line: the cut would not be "
                              "clean" % (access.port, what))


def driver_window(accesses, console=COM1):
    """(first, stop): accesses[first:stop] are those between the two marker
    lines, without the application's poll for the closing line."""
    data, where = console_bytes(accesses, console)
    closing = _closing_line(data)
    opening = _opening_line(data, closing)
    _own_accesses_only(accesses, where[opening.start()], where[opening.end() - 1], "opening", console)
    _own_accesses_only(accesses, where[closing.start()], where[closing.end() - 1], "closing", console)
    first = where[opening.end() - 1] + 1
    stop = where[closing.start()]
    while stop > first and not accesses[stop - 1].write and accesses[stop - 1].port == console + LSR:
        stop -= 1
    return first, stop


def drop_firmware_polls(window, console=COM1):
    """(kept, dropped): the window without the firmware's console checks."""
    kept = []
    dropped = []
    position = 0
    while position < len(window):
        access = window[position]
        following = window[position + 1] if position + 1 < len(window) else None
        if (not access.write and access.port == console + LSR and following is not None
                and not following.write and following.port == KEYBOARD_STATUS_PORT):
            dropped += [access, following]
            position += 2
            continue
        kept.append(access)
        position += 1
    return kept, dropped
