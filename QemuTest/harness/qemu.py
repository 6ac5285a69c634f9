"""QEMU itself: the command line of a scenario's machine, and one boot of it,
timed and bounded, with what it left on the serial ports."""

import os
import shlex
import subprocess
import time

from harness.transcript import APP_START


def qemu_command(args, scenario, fat_dir, com1, com2, int_log, gdb=False):
    """QEMU creates one ISA UART per -serial: a scenario without COM2 gets one."""
    serials = ["-serial", "file:" + com1] + (["-serial", "file:" + com2] if scenario.com2 else [])
    command = [
        "qemu-system-x86_64", "-machine", scenario.machine, "-accel", "tcg", "-m", "512",
        "-bios", args.firmware, "-display", "none", "-nic", "none", "-no-reboot",
    ] + serials + [
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-drive", "if=virtio,format=raw,file=fat:rw:" + fat_dir,
        "-d", "int", "-D", int_log,
    ] + scenario.devices
    if gdb:
        command += ["-s", "-S"]
    return command


def write_script(path, command):
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n# This scenario's QEMU command, to run it again by hand.\n")
        handle.write(" ".join(shlex.quote(part) for part in command) + "\n")


def read(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return b""


def boot(run, command, timeout):
    """Runs command to its end, or kills it after timeout seconds, and sets
    what run learns of it: the times the application and the driver first
    spoke, the exit status and QEMU's own output, both ports' bytes."""
    run.app_started_at = None
    run.driver_spoke_at = None
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    run.timed_out = False
    while process.poll() is None:
        now = time.monotonic() - start
        if now > timeout:
            run.timed_out = True
            process.kill()
            process.wait()
            break
        if run.app_started_at is None and APP_START in read(run.com1_path):
            run.app_started_at = now
        if run.driver_spoke_at is None and os.path.exists(run.com2_path) and os.path.getsize(run.com2_path) > 0:
            run.driver_spoke_at = now
        time.sleep(0.005)
    run.elapsed = time.monotonic() - start
    run.qemu_output = process.stdout.read().decode(errors="replace")
    run.status = process.returncode
    run.com1 = read(run.com1_path)
    run.com2 = read(run.com2_path)


def keep_head(path, limit):
    """A reset leaves megabytes of nested faults in QEMU's interrupt log after
    the one that matters: keep the start."""
    try:
        if os.path.getsize(path) > limit:
            with open(path, "r+b") as handle:
                handle.truncate(limit)
                handle.seek(limit)
                handle.write(b"\n[truncated by run-qemu-test.py]\n")
    except OSError:
        pass
