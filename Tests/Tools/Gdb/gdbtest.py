"""What the gdb tests share: a run of errlog-sim waiting for gdb, the facts
of the built image they need, and one line per check."""

import os
import re
import select
import socket
import struct
import subprocess
import sys
import time

WAIT_SECONDS = 10  # for the tool to listen, and for gdb or a reply


class Checks:
    def __init__(self, out=sys.stdout):
        self.failed = 0
        self.out = out

    def check(self, name, condition, detail=""):
        print(("ok   " if condition else "FAIL ") + name + ("" if condition or not detail else ": " + detail),
              file=self.out)
        if not condition:
            self.failed += 1

    def exit(self):
        print(f"{self.failed} failed" if self.failed else "all passed", file=self.out)
        sys.exit(1 if self.failed else 0)


def free_port(wanted=None):
    """`wanted` if it is free, else one the system picks."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the tool binds
        try:
            s.bind(("127.0.0.1", wanted or 0))
        except OSError:
            s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """errlog-sim run --image IMAGE --gdb PORT [ARGS], up to the point where
    it waits for gdb: `symbol_command` is the line it printed for gdb."""

    def __init__(self, tool, image, *args, port=None):
        self.port = free_port(port)
        self.command = [tool, "run", "--image", image, "--gdb", str(self.port), *args]
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.greeting = b""
        deadline = time.time() + WAIT_SECONDS
        while not re.search(rb"target remote \S+\n", self.greeting):
            ready, _, _ = select.select([self.process.stderr], [], [], max(0.0, deadline - time.time()))
            chunk = os.read(self.process.stderr.fileno(), 4096) if ready else b""
            if not chunk:
                raise RuntimeError("errlog-sim did not wait for gdb: " + self.greeting.decode(errors="replace"))
            self.greeting += chunk
        self.greeting = self.greeting.decode()
        found = re.search(r"^  (symbol-file -o (-?0x[0-9A-Fa-f]+) \S+)$", self.greeting, re.M)
        self.symbol_command = found.group(1) if found else None
        self.offset = int(found.group(2), 16) if found else None

    def finish(self):
        """Exit status, stdout, the rest of stderr."""
        out, err = self.process.communicate(timeout=WAIT_SECONDS)
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def report_without_gdb(tool, image, *args):
    done = subprocess.run([tool, "run", "--image", image, *args], capture_output=True, timeout=WAIT_SECONDS)
    return done.returncode, done.stdout.decode(errors="replace")


class Pe:
    """The headers of a PE32+ file that the tests need."""

    def __init__(self, data):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        self.entry = struct.unpack_from("<I", data, optional + 16)[0]
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.sections = []  # (rva, raw size, raw offset)
        for i in range(sections):
            at = optional + optional_size + 40 * i
            _, rva, raw_size, raw_offset = struct.unpack_from("<QIII", data, at + 4)
            self.sections.append((rva, raw_size, raw_offset))

    def file_offset(self, rva):
        for start, size, offset in self.sections:
            if start <= rva < start + size:
                return offset + rva - start
        raise ValueError(f"rva {rva:#x} is in no section's bytes")


def map_address(map_path, symbol):
    """The address the link's map gives `symbol`, at the preferred base."""
    with open(map_path) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 3 and fields[1] == symbol:
                return int(fields[2], 16)
    raise ValueError(f"{map_path} names no {symbol}")


ADD_ERROR_LOG = "?AddErrorLog@@YA_KPEAUErrorLogAddProtocol@@IIIIII@Z"
