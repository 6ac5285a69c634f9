#!/usr/bin/env python3
"""Runs ErrorLogDxe.efi under real UEFI firmware (U-Boot's, in QEMU) and
judges what the serial ports and the test application report.

Each scenario boots one test application (QemuTest/App) as bootx64.efi from
a FAT folder. The application plays the earlier boot phase, loads the
embedded driver and checks it as a client; it ends QEMU through the
isa-debug-exit port: status 33 is its pass, 35 its failure. A machine reset
(a failed assertion breaks into int3, which this firmware cannot handle: a
triple fault) makes QEMU exit with 0 under -no-reboot.

The patched-level scenario runs a copy of the image that errlog-sim (the
host build's tool) changed: `errlog-sim image --set DebugPrintLevelDefault=...`.
The harness also asks errlog-sim which level settings the image as built
holds, for handover's explicit check. The pci-uart scenario runs the
qemu-pci-uart board's image on a machine with a PCI 16550 behind a bridge,
q35-pci-uart the qemu-q35-pci-uart board's image on QEMU's q35 machine with
the 16550 behind a PCI Express root port, no-com2 the image as built on a
machine without COM2; all three must print what handover prints, byte for
byte.

Python 3 standard library only.
"""

import argparse
import concurrent.futures
import difflib
import hashlib
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import time

import qemu_trace

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.dirname(HERE)
DEFAULT_FIRMWARE = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"

ENTRY_BANNER = b"*****************************DXE Error Log Driver Entry*********************\r\n"
EXIT_BANNER = b"*****************************DXE Error Log Driver Exit*********************\r\n"
APP_LINE = re.compile(rb"^(CHECK |NOTE |RESULT: )")
CHECK_LINE = re.compile(r"^CHECK (\S+): (PASS|FAIL) ?(.*)$")
RESULT_LINE = re.compile(r"^RESULT: (PASS|FAIL) (\d+) checks, (\d+) failed$")

EXIT_APP_PASS = 33   # (0x10 << 1) | 1
EXIT_APP_FAIL = 35   # (0x11 << 1) | 1
EXIT_RESET = 0       # triple fault with -no-reboot

# Every check the application must report in each scenario: a check that
# never ran is a failure, not a silent skip.
COMMON_CHECKS = ["cmos-prepared", "driver-load", "driver-code-type"]
HANDOVER_CHECKS = COMMON_CHECKS + [
    "hob-list-published", "hob-list-in-system-table", "driver-start", "uarts-set-up-alike",
    "image-handle-add-protocol", "add-protocol-members",
    "image-handle-acquire-protocol", "acquire-protocol-members",
    "image-handle-installed-marker", "installed-marker-null-interface",
    "installed-marker-only-on-image-handle", "locate-protocol-add", "locate-protocol-acquire",
    "image-handle-debug-mask-protocol", "debug-mask-revision", "debug-mask-get-status",
    "debug-mask-build-level", "debug-mask-set-status", "debug-mask-set-read-back", "debug-mask-restored",
    "handover-drain-status", "handover-drain-count", "handover-drain-entries",
    "handover-drain-tail-zero", "handover-drain-no-overrun",
    "drain-again-status", "drain-again-empty", "drain-again-zeroed",
    "full-notify-registered", "add-status", "full-notify-once", "full-notify-at-128th",
    "full-marker-new-handle", "full-marker-on-notified-handle", "full-marker-handle-count",
    "overwrite-drain-status", "overwrite-drain-count", "overwrite-drain-newest-oldest-first",
    "overwrite-drain-no-overrun", "overwrite-drain-again-empty",
    "signal-none-before", "signal-first-status", "signal-first-handle", "signal-second-status",
    "signal-second-handle", "signal-handles-distinct", "signal-marker-on-both-handles",
    "interrupts-off-kept",
    "decoy-hob-untouched",
]
# The same client checks on the patched copy, which the application reads
# from its volume; the first mask is the patched level, not CMOS's.
PATCHED_LEVEL_CHECKS = ["driver-file-read"] + [
    "debug-mask-patched-level" if name == "debug-mask-build-level" else name for name in HANDOVER_CHECKS]
NO_LOG_HOB_CHECKS = COMMON_CHECKS + [
    "hob-list-published", "hob-list-in-system-table", "driver-start", "decoy-hob-untouched",
    "failed-entry-no-add-protocol", "failed-entry-no-acquire-protocol",
    "failed-entry-no-installed-marker", "failed-entry-no-debug-mask-protocol",
]
# Checks the application makes before it starts the driver, in a run the
# driver is expected to end.
NO_HOB_LIST_CHECKS_BEFORE_START = COMMON_CHECKS + ["no-hob-list"]

# pci-uart: handover's checks on the board's image, read from the volume,
# and the application's look at the PCI bridge and UART.
PCI_UART_CHECKS = ["driver-file-read"] + HANDOVER_CHECKS + [
    "pci-uart-as-listed", "pci-uart-fifos-off-before-driver", "pci-io-decode-off-before-driver",
    "pci-uart-command", "pci-bridge-command", "pci-uart-bar-kept", "pci-uart-fifos-on",
]
# no-com2: handover's checks, COM2's comparison with COM1 replaced by a look
# at each port.
NO_COM2_CHECKS = [name for name in HANDOVER_CHECKS if name != "uarts-set-up-alike"] + [
    "com2-absent", "com1-present", "com1-set-up",
]

# Without a HOB list the driver's HOB-list constructor fails its assertion;
# with the image's breakpoint setting that ends the run in a reset.
NO_HOB_LIST_ASSERT = re.compile(rb"^ASSERT \S+\(\d+\): !EFI_ERROR \(Status\)\r\n$")


# What patched-level sets in the copy of the image, and the file the
# application reads it from (QemuTest/App/TestApp.cpp, kPatchedDebugMask and
# kPatchedDriverFile).
PATCHED_LEVEL = 0x80000004
PATCHED_FILE = "ErrorLogDxe-level.efi"

# pci-uart's machine: QEMU's PCI-to-PCI bridge at 00:05.0 with its 16550
# (pci-serial) behind it at 01:01.0, the path the qemu-pci-uart board lists
# in SerialPciDeviceList (QemuTest/App/PciUart.cpp reads both). The board's
# image, BUILD/boards/<board>/ErrorLogDxe.efi, goes on the volume as
# BOARD_FILE (kVolumeDriverFile in QemuTest/App/TestApp.cpp).
PCI_UART_DEVICES = ["-device", "pci-bridge,id=b1,chassis_nr=1,addr=5", "-device", "pci-serial,bus=b1,addr=1"]
PCI_UART_BOARD = "qemu-pci-uart"
# q35-pci-uart's machine: QEMU's q35 with a PCI Express root port at 00:1C.0
# and the 16550 at 01:00.0, on its secondary bus: the path the
# qemu-q35-pci-uart board lists.
Q35_PCI_UART_DEVICES = ["-device", "pcie-root-port,id=rp1,chassis=1,slot=1,bus=pcie.0,addr=0x1c",
                        "-device", "pci-serial,bus=rp1"]
Q35_PCI_UART_BOARD = "qemu-q35-pci-uart"
BOARD_FILE = "ErrorLogDxe-%s.efi"

# no-com2: from the application's first line to QEMU's exit. handover takes
# 0.03 s of it; a wait for the missing UART that ran to its bound each time
# would cost about a second per wait, and one without a bound would hang.
NO_COM2_APP_SECONDS = 5.0


class Scenario:
    def __init__(self, name, app, summary, checks, expect, exit_banner=False, build_level=False, patch=None,
                 board=None, devices=(), com2=True, same_output_as=None, app_seconds=None, machine="pc"):
        self.name = name
        self.app = app
        self.summary = summary
        self.checks = checks
        self.expect = expect  # "pass": the app's verdict; "assert-reset": the driver stops the machine
        self.exit_banner = exit_banner  # the exit banner must follow the entry banner
        self.build_level = build_level  # the image as built must leave the level to CMOS
        self.patch = patch or {}  # settings errlog-sim changes in the copy on the volume
        self.board = board  # the board whose image goes on the volume as BOARD_FILE
        self.devices = list(devices)  # QEMU options that add to the machine
        self.com2 = com2  # False: the machine has no UART at 0x2F8
        self.same_output_as = same_output_as  # the scenario whose driver output this one must repeat
        self.app_seconds = app_seconds  # bound on the application's first line to QEMU's exit
        self.machine = machine  # QEMU's -machine

    def needs_errlog_sim(self):
        return self.build_level or bool(self.patch)


SCENARIOS = [
    Scenario("handover", "ErrorLogQemuTestHandOver.efi",
             "log handed over with 3 unread entries at TotalCount 125; client checks",
             HANDOVER_CHECKS, "pass", exit_banner=True, build_level=True),
    Scenario("patched-level", "ErrorLogQemuTestPatchedLevel.efi",
             "a copy with DebugPrintLevelDefault 0x%X from errlog-sim image, CMOS level 0; client checks"
             % PATCHED_LEVEL,
             PATCHED_LEVEL_CHECKS, "pass", exit_banner=True, patch={"DebugPrintLevelDefault": PATCHED_LEVEL}),
    Scenario("pci-uart", "ErrorLogQemuTestPciUart.efi",
             "the %s board's image, a PCI 16550 behind a bridge in its list; handover's checks and the "
             "PCI state the driver leaves" % PCI_UART_BOARD,
             PCI_UART_CHECKS, "pass", exit_banner=True, board=PCI_UART_BOARD, devices=PCI_UART_DEVICES,
             same_output_as="handover"),
    Scenario("q35-pci-uart", "ErrorLogQemuTestQ35PciUart.efi",
             "the %s board's image on the q35 machine, a PCI 16550 behind a PCI Express root port in its list; "
             "pci-uart's checks" % Q35_PCI_UART_BOARD,
             PCI_UART_CHECKS, "pass", exit_banner=True, board=Q35_PCI_UART_BOARD, devices=Q35_PCI_UART_DEVICES,
             same_output_as="handover", machine="q35,sata=off"),
    Scenario("no-com2", "ErrorLogQemuTestNoCom2.efi",
             "no UART at 0x2F8; handover's checks, COM1 whole, start-up in bounded time",
             NO_COM2_CHECKS, "pass", exit_banner=True, com2=False, same_output_as="handover",
             app_seconds=NO_COM2_APP_SECONDS),
    Scenario("no-log-hob", "ErrorLogQemuTestNoLogHob.efi",
             "HOB list without the log HOB: entry fails with EFI_NOT_FOUND, nothing left installed",
             NO_LOG_HOB_CHECKS, "pass"),
    Scenario("no-hob-list", "ErrorLogQemuTestNoHobList.efi",
             "no HOB list at all, as the firmware boots: the driver stops at its assertion",
             NO_HOB_LIST_CHECKS_BEFORE_START, "assert-reset"),
]

EXCEPTION_NAMES = {
    0x00: "#DE divide error", 0x01: "#DB debug", 0x03: "#BP breakpoint (int3)", 0x04: "#OF overflow",
    0x05: "#BR bound", 0x06: "#UD invalid opcode", 0x07: "#NM no FPU", 0x08: "#DF double fault",
    0x0D: "#GP general protection", 0x0E: "#PF page fault", 0x10: "#MF x87", 0x11: "#AC alignment",
    0x12: "#MC machine check", 0x13: "#XM SIMD",
}
INT_LOG_LINE = re.compile(r"^\s*\d+: v=([0-9a-f]{2}) e=([0-9a-f]{4}) i=(\d) cpl=\d IP=[0-9a-f]+:([0-9a-f]+)")


def rel(path):
    """A path relative to the working directory when it lies below it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def say(text=""):
    print(text, flush=True)


def fail_setup(text):
    say("qemu test: " + text)
    sys.exit(2)


# ---------------------------------------------------------------- set-up


def ensure_packages(args):
    script = os.path.join(HERE, "install-deps.sh")
    if args.install_deps:
        # Quick when everything is there; installs what is missing as root.
        if subprocess.call(["bash", script]) != 0:
            fail_setup("%s failed" % script)
    missing = []
    if shutil.which("qemu-system-x86_64") is None:
        missing.append("qemu-system-x86_64")
    if not os.path.exists(args.firmware):
        missing.append(args.firmware)
    if missing:
        fail_setup("missing %s; run %s (as root), or pass --install-deps" % (", ".join(missing), script))


def build(args):
    cache = os.path.join(args.build_dir, "CMakeCache.txt")
    if not os.path.exists(cache):
        command = ["cmake", "--preset", "uefi"]
        if os.path.abspath(args.build_dir) != os.path.join(os.path.abspath(args.source_dir), "build", "uefi"):
            command += ["-B", args.build_dir]
        say("qemu test: configuring: " + " ".join(command))
        if subprocess.call(command, cwd=args.source_dir, stdout=subprocess.DEVNULL) != 0:
            fail_setup("configuring the uefi build failed")
    command = ["cmake", "--build", args.build_dir, "-j", "4", "--target", "ErrorLogQemuTestApps"]
    say("qemu test: building: " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0 and b"unknown target 'ErrorLogQemuTestApps'" in result.stdout:
        # A tree configured before QemuTest/CMakeLists.txt existed.
        say("qemu test: reconfiguring %s" % rel(args.build_dir))
        if subprocess.call(["cmake", args.build_dir], stdout=subprocess.DEVNULL) == 0:
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        say(result.stdout.decode(errors="replace")[-6000:])
        if b"unknown target 'ErrorLogQemuTestApps'" in result.stdout:
            fail_setup("the uefi build has no ErrorLogQemuTestApps target: it has no ErrorLogDxe target, or "
                       "does not add QemuTest")
        fail_setup("building the test applications failed")


def find_errlog_sim(args):
    """errlog-sim from the host build: the one --errlog-sim names, or
    SOURCE/build/host/errlog-sim, configured and built when needed."""
    if args.errlog_sim:
        if not os.access(args.errlog_sim, os.X_OK):
            fail_setup("no errlog-sim at %s" % args.errlog_sim)
        return args.errlog_sim
    host = os.path.join(args.source_dir, "build", "host")
    tool = os.path.join(host, "errlog-sim")
    if args.no_build:
        if not os.access(tool, os.X_OK):
            fail_setup("no %s: build it (cmake --build --preset host --target errlog-sim) or drop --no-build" % tool)
        return tool
    if not os.path.exists(os.path.join(host, "CMakeCache.txt")):
        say("qemu test: configuring: cmake --preset host")
        if subprocess.call(["cmake", "--preset", "host"], cwd=args.source_dir, stdout=subprocess.DEVNULL) != 0:
            fail_setup("configuring the host build (for errlog-sim) failed")
    command = ["cmake", "--build", host, "-j", "4", "--target", "errlog-sim"]
    say("qemu test: building: " + " ".join(command))
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        say(result.stdout.decode(errors="replace")[-6000:])
        fail_setup("building errlog-sim failed")
    return tool


def image_facts(tool, path):
    """errlog-sim image --json on path: (facts, None) or (None, its error)."""
    result = subprocess.run([tool, "image", path, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        return None, "errlog-sim image exited %d: %s" % (result.returncode, result.stderr.decode(errors="replace").strip())
    return json.loads(result.stdout), None


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def image_verdicts(args, scenario, fat):
    """What the harness checks of the driver image before the boot: in
    handover, that the image as built leaves the level to CMOS; in
    patched-level, that errlog-sim wrote the copy on the volume with the
    level set, changed nothing else, and left the image as it was."""
    verdicts = []
    if not scenario.needs_errlog_sim():
        return verdicts
    driver = os.path.join(args.build_dir, "ErrorLogDxe.efi")
    facts, error = image_facts(args.errlog_sim, driver)
    if facts is None:
        return [(False, "the image as built: " + error)]
    settings = facts["settings"]
    levels = ", ".join("%s 0x%X" % item for item in settings.items())
    if scenario.build_level:
        verdicts.append((settings["DebugPrintLevelDefault"] == 0,
                         "the image as built holds %s (errlog-sim image): DebugPrintLevelDefault 0 leaves the level "
                         "to CMOS" % levels))
    if not scenario.patch:
        return verdicts

    copy = os.path.join(fat, PATCHED_FILE)
    command = [args.errlog_sim, "image", driver]
    for name, value in scenario.patch.items():
        command += ["--set", "%s=0x%X" % (name, value)]
    command += ["-o", copy]
    before = digest(driver)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    verdicts.append((result.returncode == 0, "errlog-sim image ErrorLogDxe.efi %s -o %s: exit %d%s" % (
        " ".join(command[3:-2]), PATCHED_FILE, result.returncode,
        (": " + result.stderr.decode(errors="replace").strip()) if result.returncode else "")))
    verdicts.append((digest(driver) == before, "ErrorLogDxe.efi itself untouched"))
    if result.returncode != 0:
        return verdicts
    patched, error = image_facts(args.errlog_sim, copy)
    if patched is None:
        return verdicts + [(False, "the copy: " + error)]
    wanted = dict(settings, **scenario.patch)
    verdicts.append((patched["settings"] == wanted, "the copy reads back %s" % ", ".join(
        "%s 0x%X" % item for item in patched["settings"].items())))
    # Only the bytes of the values set may differ.
    allowed = set()
    for field in facts["settingsRecord"]["fields"]:
        if field["name"] in scenario.patch:
            allowed.update(range(field["fileOffset"], field["fileOffset"] + field["size"]))
    with open(driver, "rb") as handle:
        original = handle.read()
    with open(copy, "rb") as handle:
        changed = handle.read()
    differing = [i for i in range(min(len(original), len(changed))) if original[i] != changed[i]]
    verdicts.append((bool(len(original) == len(changed) and differing and set(differing) <= allowed),
                     "the copy differs from ErrorLogDxe.efi in %d bytes, all in the values set" % len(differing)
                     if len(original) == len(changed) else "the copy has another size"))
    return verdicts


def pe_image_base(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read(4096)
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        return struct.unpack_from("<Q", data, offset + 24 + 24)[0]
    except (OSError, struct.error):
        return None


# ---------------------------------------------------------------- running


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


def prepare(args, scenario):
    work = os.path.join(args.work_dir, scenario.name)
    shutil.rmtree(work, ignore_errors=True)
    fat = os.path.join(work, "fat")
    os.makedirs(os.path.join(fat, "efi", "boot"))
    app = os.path.join(args.build_dir, "QemuTest", scenario.app)
    if not os.path.exists(app):
        fail_setup("no %s: build the uefi preset first" % app)
    shutil.copyfile(app, os.path.join(fat, "efi", "boot", "bootx64.efi"))
    if scenario.board:
        image = os.path.join(image_dir(args, scenario), "ErrorLogDxe.efi")
        if not os.path.exists(image):
            fail_setup("no %s: the uefi build makes each board's image" % image)
        shutil.copyfile(image, os.path.join(fat, BOARD_FILE % scenario.board))
    return work, fat


def image_dir(args, scenario):
    """Where the scenario's driver image and its debug twin are: a board's
    folder (cmake/Image.cmake), or the build's own."""
    return os.path.join(args.build_dir, "boards", scenario.board) if scenario.board else args.build_dir


def read(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return b""


class Run:
    pass


def run_scenario(args, scenario):
    work, fat = prepare(args, scenario)
    run = Run()
    run.scenario = scenario
    run.image_verdicts = image_verdicts(args, scenario, fat)
    run.work = work
    run.com1_path = os.path.join(work, "com1.txt")
    run.com2_path = os.path.join(work, "com2.txt")
    run.int_log = os.path.join(work, "qemu-int.log")
    command = qemu_command(args, scenario, fat, run.com1_path, run.com2_path, run.int_log)
    if args.qemu_trace:
        command += qemu_trace.trace_options()
    run.command = command
    with open(os.path.join(work, "qemu.sh"), "w") as handle:
        handle.write("#!/bin/sh\n# This scenario's QEMU command, to run it again by hand.\n")
        handle.write(" ".join(shlex.quote(part) for part in command) + "\n")
    run.app_started_at = None
    run.driver_spoke_at = None
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    run.timed_out = False
    while process.poll() is None:
        now = time.monotonic() - start
        if now > args.timeout:
            run.timed_out = True
            process.kill()
            process.wait()
            break
        if run.app_started_at is None and b"NOTE qemu-test start" in read(run.com1_path):
            run.app_started_at = now
        if run.driver_spoke_at is None and os.path.exists(run.com2_path) and os.path.getsize(run.com2_path) > 0:
            run.driver_spoke_at = now
        time.sleep(0.005)
    run.elapsed = time.monotonic() - start
    run.qemu_output = process.stdout.read().decode(errors="replace")
    run.status = process.returncode
    run.com1 = read(run.com1_path)
    run.com2 = read(run.com2_path)
    if args.qemu_trace:
        # The trace shares the -D file with -d int: moved out whole, for
        # compare-traces.py, before the interrupt log is cut.
        qemu_trace.split_log(run.int_log, os.path.join(work, "qemu-trace.log"))
    judge(args, run)
    keep_head(run.int_log, 256 * 1024)
    return run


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


# ---------------------------------------------------------------- judging


def lines_of(data):
    return data.splitlines(keepends=True)


def app_part(com1):
    """COM1 from the application's first line on: the firmware's own boot
    messages come before it."""
    index = com1.find(b"NOTE qemu-test start")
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
    debug = os.path.join(image_dir(args, scenario), "ErrorLogDxe.debug.efi")
    tool = shutil.which("llvm-symbolizer-14") or shutil.which("llvm-symbolizer")
    base = pe_image_base(debug)
    if tool is None or base is None:
        return None
    result = subprocess.run([tool, "--obj=" + debug, hex(base + offset)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    text = result.stdout.decode(errors="replace").split("\n")
    if len(text) >= 2 and text[0] and text[0] != "??":
        return "%s at %s" % (text[0], os.path.relpath(text[1], args.source_dir) if text[1].startswith("/") else text[1])
    return None


def judge(args, run):
    scenario = run.scenario
    verdicts = []   # (ok, text)

    def verdict(ok, text):
        verdicts.append((bool(ok), text))

    def info(text):
        verdicts.append((None, text))

    verdicts.extend(run.image_verdicts)

    run.checks, run.notes, run.result = parse_checks(run.com1)
    driver_base = run.notes.get("driver-image-base")
    driver_size = run.notes.get("driver-image-size")

    # How the run ended.
    if run.timed_out:
        verdict(False, "QEMU still running after %d s: the run hung (killed)" % args.timeout)
    elif run.status == EXIT_RESET:
        text = "the machine reset (triple fault; QEMU exit status 0)"
        exception = first_exception(run.int_log)
        run.exception = exception
        if exception is not None:
            vector, error, rip = exception
            where = "RIP 0x%x" % rip
            if driver_base is not None and driver_size and driver_base <= rip < driver_base + driver_size:
                where += " = ErrorLogDxe+0x%x" % (rip - driver_base)
                symbol = symbolize(args, scenario, rip - driver_base)
                if symbol:
                    where += " (%s)" % symbol
            text += "; first exception %s, error code 0x%x, at %s" % (
                EXCEPTION_NAMES.get(vector, "vector 0x%x" % vector), error, where)
        verdict(scenario.expect == "assert-reset", text)
    elif run.status == EXIT_APP_PASS:
        verdict(scenario.expect == "pass", "the application reported pass (QEMU exit status 33)")
    elif run.status == EXIT_APP_FAIL:
        verdict(False, "the application reported failure (QEMU exit status 35)")
    else:
        verdict(False, "QEMU exited with status %s: %s" % (run.status, run.qemu_output.strip()[-400:]))

    # The application's own checks.
    names = [name for name, _, _ in run.checks]
    failed = [name for name, state, _ in run.checks if state != "PASS"]
    missing = [name for name in scenario.checks if name not in names]
    verdict(not failed, "application checks: %d reported, %d failed%s" % (
        len(run.checks), len(failed), (" (" + ", ".join(failed) + ")") if failed else ""))
    verdict(not missing, "every expected check reported" if not missing
            else "checks never reported: " + ", ".join(missing))
    if scenario.expect == "pass":
        ok = run.result is not None and run.result[0] == "PASS" and run.result[1] == len(run.checks)
        verdict(ok, "application verdict line: %s" % ("RESULT: %s %d checks, %d failed" % run.result
                                                      if run.result else "missing"))
    else:
        verdict(run.result is None, "no application verdict line: the driver ended the run" if run.result is None
                else "the application reached its verdict, but the driver should have stopped the machine")

    if scenario.app_seconds is not None:
        if run.app_started_at is None or run.timed_out:
            verdict(False, "start-up in bounded time: no application line, or the run hung")
        else:
            span = run.elapsed - run.app_started_at
            verdict(span <= scenario.app_seconds, "application start to QEMU's exit in %.2f s (bound %.1f s)" % (
                span, scenario.app_seconds))
    iir = run.notes.get("pci-uart-iir as the firmware left it")
    if iir is not None:
        info("the firmware left the PCI UART's IIR at 0x%02x: FIFOs %s" % (iir, "on" if iir & 0xC0 else "off"))

    # The serial ports: the driver writes the same bytes to COM1 and COM2.
    com1_driver = driver_part_of_com1(run.com1)
    run.com1_driver = com1_driver or b""
    run.serial_diff = None
    if com1_driver is None:
        verdict(False, "COM1: the application's start line is missing")
    elif not scenario.com2:
        info("no COM2 on this machine (one -serial): COM1 alone carries the driver's output")
    else:
        same = com1_driver == run.com2
        if not same:
            run.serial_diff = show_line_diff(com1_driver, run.com2, "COM1 (driver lines)", "COM2")
        verdict(same and run.com2, "driver output identical on COM1 and COM2 (%d lines)" % len(lines_of(run.com2))
                if same and run.com2 else "driver output differs between COM1 and COM2" if not same
                else "no driver output on COM2")
    for port, data in driver_ports(run):
        entry = data.find(ENTRY_BANNER)
        exit_ = data.find(EXIT_BANNER)
        if scenario.expect == "pass":
            if scenario.exit_banner:
                ok = entry >= 0 and exit_ > entry
                verdict(ok and data.count(ENTRY_BANNER) == 1 and data.count(EXIT_BANNER) == 1,
                        "%s: entry banner, then exit banner, once each" % port if ok
                        else "%s: entry banner %s, exit banner %s" % (
                            port, "at byte %d" % entry if entry >= 0 else "missing",
                            "at byte %d" % exit_ if exit_ >= 0 else "missing"))
            else:
                verdict(data.count(ENTRY_BANNER) == 1, "%s: entry banner once" % port)
                info("%s: exit banner %s" % (port, "after it" if exit_ > entry >= 0 else "not printed"))
        else:
            asserts = [line for line in lines_of(data) if NO_HOB_LIST_ASSERT.match(line)]
            verdict(len(asserts) == 1, "%s: the driver's assertion line: %s" % (
                port, asserts[0].decode(errors="replace").strip() if asserts else "missing"))

    if scenario.patch and run.com2.count(ENTRY_BANNER) == 1:
        info("the banners come out though CMOS selects level 0: the level in the image's data is in effect")

    run.verdicts = verdicts
    run.passed = all(ok is not False for ok, _ in verdicts)


def driver_ports(run):
    """Each port of the machine with what the driver wrote there."""
    return [("COM1", run.com1_driver)] + ([("COM2", run.com2)] if run.scenario.com2 else [])


def show_line_diff(a, b, name_a, name_b):
    """A unified diff of two transcripts, a line each, control bytes escaped."""
    return "\n".join(difflib.unified_diff([repr(l)[2:-1] for l in lines_of(a)], [repr(l)[2:-1] for l in lines_of(b)],
                                          name_a, name_b, lineterm=""))


def compare_with_reference(run, reference):
    """The driver's bytes on every port of run's machine must be what it wrote
    to COM2 in the reference scenario, byte for byte."""
    expected = reference.com2
    run.reference_diffs = []
    for port, data in driver_ports(run):
        same = data == expected
        if not same:
            run.reference_diffs.append((port, show_line_diff(data, expected, "%s (%s)" % (port, run.scenario.name),
                                                             "COM2 (%s)" % reference.scenario.name)))
        ok = same and bool(expected)
        run.verdicts.append((ok, "%s: the driver's output is %s's, byte for byte (%d bytes)" % (
            port, reference.scenario.name, len(expected)) if ok else "%s: the driver's output differs from %s's" % (
            port, reference.scenario.name) if expected else "%s's COM2 holds nothing to compare with" % (
            reference.scenario.name)))
    run.passed = all(ok is not False for ok, _ in run.verdicts)


# ---------------------------------------------------------------- reporting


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


def pe_entry_rva(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read(4096)
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        return struct.unpack_from("<I", data, offset + 24 + 16)[0]
    except (OSError, struct.error):
        return None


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
    debug = os.path.join(image_dir(args, scenario), "ErrorLogDxe.debug.efi")
    script = os.path.join(work, "gdb-commands")
    lines = ["set pagination off", "target remote localhost:1234"]
    preferred = pe_image_base(debug)
    entry = pe_entry_rva(debug)
    if base is not None and preferred is not None:
        offset = base - preferred
        lines.append("add-symbol-file %s -o %s0x%x" % (debug, "-" if offset < 0 else "", abs(offset)))
        # A software breakpoint set now would be overwritten when the firmware
        # copies the image into place: the first stop is a hardware one.
        if entry is not None:
            lines.append("hbreak *0x%x" % (base + entry))
    with open(script, "w") as handle:
        handle.write("\n".join(lines) + "\n")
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


def main():
    parser = argparse.ArgumentParser(
        description="Run ErrorLogDxe.efi under U-Boot's UEFI firmware in QEMU and check it.")
    parser.add_argument("--show", action="store_true", help="print both serial transcripts and every check")
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS],
                        help="run only this scenario (repeatable; default: all)")
    parser.add_argument("--source-dir", default=DEFAULT_SOURCE)
    parser.add_argument("--build-dir", help="the uefi build tree (default: SOURCE/build/uefi)")
    parser.add_argument("--work-dir", help="where each scenario's files go (default: BUILD/QemuTest/run)")
    parser.add_argument("--no-build", action="store_true", help="use the applications as built")
    parser.add_argument("--install-deps", action="store_true",
                        help="install missing QEMU packages through install-deps.sh (needs root)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds per scenario (default 120)")
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parser.add_argument("--jobs", type=int, default=min(4, processors),
                        help="scenarios run at once (default: the processors this process may use, at most 4)")
    parser.add_argument("--firmware", default=os.environ.get("QEMU_TEST_FIRMWARE", DEFAULT_FIRMWARE))
    parser.add_argument("--errlog-sim", metavar="PATH",
                        help="the host build's errlog-sim (default: SOURCE/build/host/errlog-sim, built when needed)")
    parser.add_argument("--gdb", metavar="SCENARIO", choices=[s.name for s in SCENARIOS],
                        help="run SCENARIO once, then start it again halted with QEMU's gdb stub")
    parser.add_argument("--qemu-trace", action="store_true",
                        help="also write QEMU's port, serial and PCI configuration traces to qemu-trace.log")
    args = parser.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.build_dir = os.path.abspath(args.build_dir or os.path.join(args.source_dir, "build", "uefi"))
    args.work_dir = os.path.abspath(args.work_dir or os.path.join(args.build_dir, "QemuTest", "run"))
    if args.errlog_sim:
        args.errlog_sim = os.path.abspath(args.errlog_sim)

    ensure_packages(args)
    if not args.no_build:
        build(args)

    wanted = {args.gdb} if args.gdb else set(args.scenario or (s.name for s in SCENARIOS))
    if not args.gdb:
        # A scenario that must repeat another's output runs with that one.
        wanted |= {s.same_output_as for s in SCENARIOS if s.name in wanted and s.same_output_as}
    chosen = [s for s in SCENARIOS if s.name in wanted]
    if any(s.needs_errlog_sim() for s in chosen):
        args.errlog_sim = find_errlog_sim(args)

    if args.gdb:
        return gdb_session(args, chosen[0])

    driver = os.path.join(args.build_dir, "ErrorLogDxe.efi")
    say("ErrorLogDxe.efi under U-Boot's UEFI firmware (%s), qemu-system-x86_64 -machine %s, TCG" % (
        args.firmware, "/".join(sorted({s.machine for s in chosen}))))
    say("driver image: %s (%d bytes)" % (rel(driver), os.path.getsize(driver))
        if os.path.exists(driver) else "driver image: %s missing" % driver)
    say()
    # Each QEMU keeps a processor busy, through the firmware's autoboot
    # countdown too: run as many at once as there are processors.
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = list(pool.map(lambda scenario: run_scenario(args, scenario), chosen))
    by_name = {run.scenario.name: run for run in runs}
    for run in runs:
        if run.scenario.same_output_as:
            compare_with_reference(run, by_name[run.scenario.same_output_as])
    for run in runs:
        report(args, run)
    passed = sum(run.passed for run in runs)
    say("qemu: %d passed, %d failed" % (passed, len(runs) - passed))
    return 0 if passed == len(runs) else 1


if __name__ == "__main__":
    sys.exit(main())
