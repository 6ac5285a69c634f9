"""The scenarios: which application boots on which machine, with which driver
image, and what the harness expects of the run."""

from harness.checks import (HANDOVER_CHECKS, NO_COM2_CHECKS, NO_HOB_LIST_CHECKS_BEFORE_START, NO_LOG_HOB_CHECKS,
                            PATCHED_LEVEL_CHECKS, PCI_UART_CHECKS)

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

    def checks_image(self):
        """Whether the harness holds the image's settings to the scenario
        before the boot."""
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
