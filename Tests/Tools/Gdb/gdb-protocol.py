#!/usr/bin/env python3
"""errlog-sim's gdb server packet by packet: the image stands at its entry;
memory outside what the image may touch answers an error and a breakpoint
leaves the image's bytes as they are; a step, a breakpoint, an interrupt, a
fault (T0b at the faulting instruction, then the report), kill, detach; and
the --gdb values and ports the tool refuses.

  gdb-protocol.py ERRLOG_SIM IMAGE"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile

from gdbtest import ADD_ERROR_LOG, WAIT_SECONDS, Checks, Pe, Run, free_port, map_address, report_without_gdb

RIP = 0x10  # gdb's amd64 register numbers
RCX = 2
RSP = 7


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.pending = b""

    def ask(self, payload):
        """The reply's payload; None when the connection closed first."""
        self.socket.sendall(b"$%s#%02x" % (payload.encode(), sum(payload.encode()) & 0xFF))
        return self.reply()

    def reply(self):
        while True:
            found = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.pending)
            if found:
                self.pending = self.pending[found.end():]
                self.socket.sendall(b"+")
                return found.group(1).decode()
            chunk = self.socket.recv(65536)
            if not chunk:
                return None
            self.pending += chunk

    def register(self, number):
        return struct.unpack("<Q", bytes.fromhex(self.ask("p%x" % number)))[0]

    def memory(self, address, length):
        reply = self.ask("m%x,%x" % (address, length))
        return reply if reply.startswith("E") else bytes.fromhex(reply)


def is_error(reply):
    return isinstance(reply, str) and re.fullmatch(r"E[0-9a-f]{2}", reply) is not None


def main():
    tool, image = sys.argv[1:3]
    with open(image, "rb") as f:
        data = f.read()
    pe = Pe(data)
    add_error_log_rva = map_address(os.path.splitext(image)[0] + ".map", ADD_ERROR_LOG) - pe.image_base
    checks = Checks()

    # The default run, stopped at its entry, then killed.
    run = Run(tool, image)
    base = pe.image_base + run.offset
    entry = base + pe.entry
    gdb = Client(run.port)
    checks.check("qSupported offers the target description", "qXfer:features:read+" in gdb.ask("qSupported"))
    checks.check("the image stands at its entry", gdb.ask("?").startswith("T05") and gdb.register(RIP) == entry)
    file_bytes = data[pe.file_offset(pe.entry):pe.file_offset(pe.entry) + 16]
    checks.check("memory at the entry is the image's bytes", gdb.memory(entry, 16) == file_bytes)
    rsp = gdb.register(RSP)
    stack_end = (rsp + 0xFFF) & ~0xFFF  # a page that is no memory lies above the image's stack
    outside = {
        "address 0": 0,
        "the image handle, the tool's own memory": gdb.register(RCX),
        "the page above the image's stack": stack_end,
    }
    for name, address in outside.items():
        checks.check(f"m of {name} ({address:#x}) answers an error", is_error(gdb.memory(address, 8)))
    checks.check("m running into the page above the stack gives the bytes before it",
                 len(gdb.memory(stack_end - 4, 8)) == 4)
    checks.check("M at address 0 answers an error", is_error(gdb.ask("M0,4:01020304")))
    checks.check("M over the image's code answers an error", is_error(gdb.ask("M%x,1:cc" % entry)))
    checks.check("P writes a register that p reads back",
                 gdb.ask("P0=efbeadde00000000") == "OK" and gdb.register(0) == 0xDEADBEEF)
    checks.check("vCont offers continue and step", gdb.ask("vCont?").split(";")[1:] == ["c", "C", "s", "S"])
    checks.check("a step stops at the next instruction",
                 gdb.ask("vCont;s:1").startswith("T05") and 0 < gdb.register(RIP) - entry <= 15)
    target = base + add_error_log_rva
    code = data[pe.file_offset(add_error_log_rva):pe.file_offset(add_error_log_rva) + 8]
    checks.check("Z0 is taken", gdb.ask("Z0,%x,1" % target) == "OK")
    checks.check("a breakpoint leaves the image's bytes as they are", gdb.memory(target, 8) == code)
    checks.check("continue stops at the breakpoint",
                 gdb.ask("c").startswith("T05swbreak:") and gdb.register(RIP) == target)
    checks.check("z0 and Z1 are taken", gdb.ask("z0,%x,1" % target) == "OK" and gdb.ask("Z1,%x,1" % target) == "OK")
    checks.check("the next call stops at the hardware breakpoint alone",
                 gdb.ask("c").startswith("T05hwbreak:") and gdb.register(RIP) == target)
    checks.check("kill ends the connection", gdb.ask("k") is None)
    status, out, err = run.finish()
    checks.check("kill ends the run: status 1, one line, no report",
                 status == 1 and out == "" and err == "errlog-sim: run: gdb killed the run\n", f"{status} {err!r}")

    # Interrupted in its boot, then detached: the run goes on to the same
    # report as without gdb. The interrupt byte follows c at once, as gdb's
    # Ctrl-C would.
    run = Run(tool, image)
    gdb = Client(run.port)
    gdb.socket.sendall(b"$c#63\x03")
    checks.check("the interrupt byte stops the running image with SIGINT", gdb.reply().startswith("T02"))
    checks.check("detach is answered", gdb.ask("D") == "OK")
    status, out, _ = run.finish()
    checks.check("after detach the run ends as without gdb", (status, out) == report_without_gdb(tool, image))

    # An image whose entry reads address 0x10: SIGSEGV at that instruction,
    # then the run's own report.
    with tempfile.TemporaryDirectory() as work:
        broken = os.path.join(work, "broken.efi")
        at = pe.file_offset(pe.entry)
        faulting = bytes([0x48, 0x8B, 0x04, 0x25, 0x10, 0, 0, 0])  # mov rax, [0x10]
        with open(broken, "wb") as f:
            f.write(data[:at] + faulting + data[at + len(faulting):])
        run = Run(tool, broken)
        checks.check("without a .debug.efi beside the image the tool says so",
                     f"(no symbols: {os.path.join(work, 'broken.debug.efi')} is not there;" in run.greeting,
                     run.greeting)
        gdb = Client(run.port)
        checks.check("the broken image stands at its entry too", gdb.ask("?").startswith("T05"))
        checks.check("a fault stops with SIGSEGV at the faulting instruction",
                     gdb.ask("c").startswith("T0b") and gdb.register(RIP) == entry and
                     gdb.memory(entry, len(faulting)) == faulting)
        checks.check("continuing after the fault ends the run with status 1", gdb.ask("c") == "W01")
        status, out, err = run.finish()
        checks.check("the fault's report is printed as without gdb",
                     status == 1 and out == "" and "the image stopped: a memory read at 0x10" in err, err)

    # What the tool refuses: one line, status 2.
    with socket.socket() as taken:
        busy = free_port()
        taken.bind(("127.0.0.1", busy))
        taken.listen(1)
        refused = [
            (["--image", image, "--gdb", "0"], r"--gdb: 0 is not a port \(1-65535\)"),
            (["--image", image, "--gdb", "65536"], r"--gdb: 65536 is not a port \(1-65535\)"),
            (["--image", image, "--gdb", "12x"], r"--gdb: 12x is not a port \(1-65535\)"),
            (["--gdb", "1234"], r"--gdb needs --image"),
            (["--image", image, "--gdb", str(busy)], rf"--gdb: cannot listen on 127\.0\.0\.1:{busy}: the port is in use"),
        ]
        for args, message in refused:
            done = subprocess.run([tool, "run", *args], capture_output=True, text=True, timeout=WAIT_SECONDS)
            checks.check(f"run {' '.join(args[-2:])}: one line, status 2",
                         done.returncode == 2 and done.stderr.count("\n") == 1 and re.search(message, done.stderr),
                         f"{done.returncode} {done.stderr!r}")
    checks.exit()


if __name__ == "__main__":
    main()
