"""A scenario started again halted under QEMU's gdb stub, with the gdb
commands that load the driver's symbols where the firmware puts it."""

import os
import subprocess

from harness.console import rel, say
from harness.image import debug_image, debug_image_headers, image_verdicts
from harness.qemu import qemu_command
from harness.run import run_scenario
from harness.volume import prepare


def gdb_commands(base, debug, headers):
    """base: where the previous run saw the driver loaded, or None; headers:
    the debug image's (preferred base, entry point RVA), or None."""
    lines = ["set pagination off", "target remote localhost:1234"]
    if base is not None and headers is not None:
        preferred, entry = headers
        offset = base - preferred
        lines.append("add-symbol-file %s -o %s0x%x" % (debug, "-" if offset < 0 else "", abs(offset)))
        # A software breakpoint set now would be overwritten when the firmware
        # copies the image into place: the first stop is a hardware one.
        lines.append("hbreak *0x%x" % (base + entry))
    return lines


def gdb_session(args, scenario):
    """Starts QEMU halted with its gdb stub, after a normal run has shown where
    the firmware loads the driver, and writes the gdb commands that load the
    driver's symbols there."""
    run = run_scenario(args, scenario)
    base = run.notes.get("driver-image-base")
    work, fat = prepare(args, scenario)
    for ok, text in image_verdicts(args, scenario, fat):
        if ok is False:
            say("qemu test: " + text)
    debug = debug_image(args, scenario)
    script = os.path.join(work, "gdb-commands")
    with open(script, "w") as handle:
        handle.write("\n".join(gdb_commands(base, debug, debug_image_headers(args, scenario))) + "\n")
    command = qemu_command(args, scenario, fat, os.path.join(work, "com1.txt"), os.path.join(work, "com2.txt"),
                           os.path.join(work, "qemu-int.log"), gdb=True)
    say("QEMU waits for gdb on localhost:1234. In another shell:")
    say("  gdb -q -x %s" % rel(script))
    say("then 'continue': it stops at the driver's entry point.")
    if base is not None:
        say("(the previous run loaded the driver at 0x%x; the firmware puts it at the same address on every run "
            "of the same application)" % base)
    else:
        say("(the previous run printed no driver load address: no symbols in the commands)")
    say("Serial output goes to %s and com2.txt. Ctrl-C here ends QEMU." % rel(os.path.join(work, "com1.txt")))
    try:
        return subprocess.call(command)
    except KeyboardInterrupt:
        return 130
