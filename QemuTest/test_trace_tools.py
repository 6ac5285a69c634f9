"""Tests of compare-traces.py's parts on streams made here: the comparison
must find a difference wherever there is one, and the window cut must refuse
a trace it cannot cut cleanly; and of the harness's readings of a transcript
and of its gdb commands. Run: python3 QemuTest/test_trace_tools.py"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine_state  # noqa: E402
from harness import gdb, transcript  # noqa: E402
import qemu_trace  # noqa: E402
import trace_compare  # noqa: E402
import trace_projection  # noqa: E402
import trace_window  # noqa: E402

MACHINE = trace_projection.Machine([(0x3F8, 0x03), (0x2F8, 0x00)])


def stream(*accesses):
    """Accesses from ('w'|'r', port, value[, width]) tuples."""
    return [qemu_trace.Access(i, kind == "w", port, rest[0] if rest else 1, value)
            for i, (kind, port, value, *rest) in enumerate(accesses)]


def line(text):
    """The application printing a line on COM1: a poll, then the byte."""
    out = []
    for byte in text:
        out += [("r", 0x3FD, 0x60), ("w", 0x3F8, byte)]
    return out


START = b"NOTE com2-line-control before the driver 0x0\r\n"
END = b"CHECK driver-start: PASS StartImage\r\n"
DRIVER = [("w", 0x3FB, 0x83), ("w", 0x3F8, 0x01), ("w", 0x3FB, 0x03), ("r", 0x3FD, 0x00), ("r", 0x3FD, 0x60),
          ("w", 0x3F8, 0x2A)]


class WindowTest(unittest.TestCase):
    def test_cut_between_the_lines_without_the_polls_that_belong_to_them(self):
        # The driver's own line on COM1 is no line of the application's.
        banner = [("w", 0x3F8, byte) for byte in b"*** Entry\r\n"]
        accesses = stream(*(line(b"NOTE earlier 0x1\r\n") + line(START) + [("r", 0x3FD, 0x60), ("r", 0x64, 0x1C)]
                            + DRIVER + banner + line(END)))
        first, stop = trace_window.driver_window(accesses)
        kept, dropped = trace_window.drop_firmware_polls(accesses[first:stop])
        # The divisor write to 0x3F8 under DLAB is no byte of a line; the
        # application's poll before END's first byte is cut off.
        self.assertEqual([(a.write, a.port, a.value) for a in kept],
                         [(k == "w", p, v) for k, p, v in DRIVER + banner])
        self.assertEqual([a.port for a in dropped], [0x3FD, 0x64])

    def test_refuses_what_it_cannot_cut_cleanly(self):
        twice = stream(*(line(START) + DRIVER + line(END) + line(END)))
        with self.assertRaisesRegex(trace_window.WindowError, "2 times"):
            trace_window.driver_window(twice)
        inside = line(START)
        inside.insert(10, ("r", 0x71, 0x00))
        with self.assertRaisesRegex(trace_window.WindowError, "inside the application's opening line"):
            trace_window.driver_window(stream(*(inside + DRIVER + line(END))))
        with self.assertRaisesRegex(trace_window.WindowError, "no line of the application's"):
            trace_window.driver_window(stream(*(DRIVER + line(END) + line(START))))


class ProjectionTest(unittest.TestCase):
    def test_names_registers_waits_and_configuration_cycles(self):
        items = trace_projection.project(stream(
            ("w", 0x3FB, 0x83), ("r", 0x3F8, 0x01), ("w", 0x3FB, 0x03), ("r", 0x3F8, 0x00),
            ("r", 0x3FD, 0x00), ("r", 0x3FD, 0x00), ("r", 0x3FD, 0x20), ("r", 0x3FD, 0x60),
            ("w", 0x70, 0x7D), ("r", 0x71, 0x80),
            ("w", 0xCF8, 0x8F00A844, 4), ("r", 0xCFE, 0xFFFF, 2)), MACHINE)
        self.assertEqual([trace_projection.describe(i) for i in items], [
            "UART 0x3F8 LCR <- 0x83", "UART 0x3F8 DLL -> 0x01", "UART 0x3F8 LCR <- 0x03",
            "UART 0x3F8 RBR/THR -> 0x00", "UART 0x3F8 LSR -> 0x60 (wait: 4 reads, before it 0x00, 0x20)",
            "CMOS index <- 0x7D", "CMOS data[0x7D] -> 0x80",
            "PCI CONFIG_ADDRESS <- 0x8F00A844", "PCI 00:15.0 @0xf46 -> 0xFFFF"])


class CompareTest(unittest.TestCase):
    def compare(self, qemu, sim):
        return trace_compare.compare(trace_projection.project(stream(*qemu), MACHINE),
                                     trace_projection.project(stream(*sim), MACHINE))

    def test_pacing_of_lsr_is_explained_and_nothing_else(self):
        paced = self.compare(DRIVER, DRIVER[:3] + [("r", 0x3FD, 0x00)] * 5 + DRIVER[3:])
        self.assertEqual(([d.kind for d in paced.explained], paced.unexplained), (["pacing"], []))
        lcr_polls = self.compare([("r", 0x3FB, 3)], [("r", 0x3FB, 3)] * 2)
        self.assertEqual([d.kind for d in lcr_polls.unexplained], ["polls"])

    def test_every_other_difference_is_unexplained_and_shows_both_sides(self):
        changed = self.compare(DRIVER, DRIVER[:1] + [("w", 0x3F8, 0x0C)] + DRIVER[2:])
        self.assertEqual(len(changed.unexplained), 2)
        self.assertEqual(changed.stretches, [["QEMU only: QEMU #1 UART 0x3F8 DLL <- 0x01",
                                              "sim only:  sim #1 UART 0x3F8 DLL <- 0x0C"]])
        missing = self.compare(DRIVER + [("r", 0x4F, 0xFF)], DRIVER)
        self.assertEqual([(d.group, d.kind) for d in missing.unexplained], [("Super I/O", "delete")])
        self.assertIn(("Super I/O", 1, 0, 1, 0, 0, 1), missing.rows())


class QemuTraceTest(unittest.TestCase):
    LINES = [
        "memory_region_ops_write cpu 0 mr 0x1 addr 0x3fb value 0x83 size 1 name 'serial'\n",
        "serial_write write addr 0x03 val 0x83\n",
        "serial_read read addr 0x05 val 0x60\n",
        "memory_region_ops_read cpu 0 mr 0x1 addr 0x2fd value 0x60 size 1 name 'serial'\n",
        "memory_region_ops_write cpu 0 mr 0x2 addr 0xcf8 value 0x80000800 size 4 name 'pci-conf-idx'\n",
        "pci_cfg_read PIIX3 00:01.0 @0x2 -> 0x7000\n",
        "memory_region_ops_read cpu 0 mr 0x3 addr 0xcfe value 0x7000 size 2 name 'pci-conf-data'\n",
        "memory_region_ops_read cpu 0 mr 0x4 addr 0x4f value 0xffffffffffffffff size 1 name 'io'\n",
        "memory_region_ops_read cpu 0 mr 0x5 addr 0xfee00000 value 0x0 size 4 name 'apic-msi'\n",
    ]

    def test_port_accesses_and_the_device_events_beside_them(self):
        accesses, events = qemu_trace.parse(self.LINES)
        self.assertEqual([(a.port, a.value) for a in accesses], [(0x3FB, 0x83), (0x2FD, 0x60), (0xCF8, 0x80000800),
                                                                 (0xCFE, 0x7000), (0x4F, 0xFF)])
        self.assertEqual(qemu_trace.check_device_events(accesses, events), {"serial": 2, "pci": 1})
        wrong = list(self.LINES)
        wrong[5] = "pci_cfg_read PIIX3 00:01.0 @0x0 -> 0x7000\n"
        with self.assertRaisesRegex(qemu_trace.TraceError, "pci_cfg_read 00:01.0 @0x0"):
            qemu_trace.check_device_events(*qemu_trace.parse(wrong))


class MachineStateTest(unittest.TestCase):
    def test_replay_against_the_simulated_machine(self):
        before = stream(("w", 0x3FB, 0x83), ("w", 0x3F8, 0x01), ("w", 0x3F9, 0x00), ("w", 0x3FB, 0x03),
                        ("w", 0x3FA, 0x07), ("r", 0x2FC, 0x08), ("r", 0x2FA, 0x01), ("r", 0x2FE, 0xB1),
                        ("w", 0x70, 0x6F), ("w", 0x71, 0x02))
        at_boot = {"lcr": 3, "divisor": 1, "fcr": 1, "mcr": 0, "ier": 0, "msr": 0xB0}
        report = {"uarts": [
            {"slot": 0, "present": True, "memoryMapped": False, "base": 0x3F8, "atBoot": at_boot},
            {"slot": 1, "present": True, "memoryMapped": False, "base": 0x2F8, "atBoot": dict(at_boot, fcr=0)},
        ]}
        scenario = {"machine": {"cmos": {"bytes": {"0x6F": 0, "0x7A": 0}}}}
        matches, mismatches, unseen = machine_state.compare(before, report, scenario)
        # COM1: LCR, the divisor latch through DLAB and FCR's FIFO enable
        # from a write; COM2: MCR, FCR's FIFO enable from IIR and the modem
        # lines without their delta bits. Registers QEMU never showed are
        # not compared; a CMOS byte nobody touched is not seen.
        self.assertEqual(mismatches, ["UART 0x2F8 MCR: QEMU 0x8, the scenario 0x0",
                                      "CMOS 0x6F: QEMU 0x02, the scenario 0x00"])
        self.assertEqual(matches, ["UART 0x3F8 LCR 0x3", "UART 0x3F8 divisor latch 0x1",
                                   "UART 0x3F8 FCR FIFO enable 0x1", "UART 0x2F8 FCR FIFO enable 0x0",
                                   "UART 0x2F8 MSR lines 0xB0"])
        self.assertEqual(unseen, ["CMOS 0x7A: the scenario's 0x00; not seen before the driver"])
        # A UART on the memory bus has no ports to read.
        report["uarts"][1]["memoryMapped"] = True
        self.assertEqual(len(machine_state.compare(before, report, scenario)[0]), 3)


class HarnessTest(unittest.TestCase):
    COM1 = (b"U-Boot 2023.01\r\nHit any key to stop autoboot:  0 \r\n"
            b"NOTE qemu-test start\r\nNOTE driver-image-base 0x1dcd4000\r\nNOTE com2-lines 3\r\n"
            b"*** Entry\r\nCHECK driver-load: PASS loaded\r\nCHECK driver-start: FAIL EFI_NOT_FOUND\r\n"
            b"NOTE no value here\r\n*** Exit\r\nRESULT: FAIL 2 checks, 1 failed\r\n")

    def test_transcript_of_com1(self):
        # The firmware's lines before the application's first are no driver's.
        self.assertEqual(transcript.driver_part_of_com1(self.COM1), b"*** Entry\r\n*** Exit\r\n")
        self.assertIsNone(transcript.driver_part_of_com1(b"U-Boot 2023.01\r\n"))
        checks, notes, result = transcript.parse_checks(self.COM1)
        self.assertEqual(checks, [("driver-load", "PASS", "loaded"), ("driver-start", "FAIL", "EFI_NOT_FOUND")])
        self.assertEqual(notes, {"qemu-test start": None, "driver-image-base": 0x1DCD4000, "com2-lines": 3,
                                 "no value here": None})
        self.assertEqual(result, ("FAIL", 2, 1))

    def test_gdb_commands_place_the_symbols_where_the_driver_was_loaded(self):
        lines = gdb.gdb_commands(0x1DCD4000, "ErrorLogDxe.debug.efi", (0x140000000, 0x1422))
        self.assertEqual(lines[2:], ["add-symbol-file ErrorLogDxe.debug.efi -o -0x12232c000", "hbreak *0x1dcd5422"])
        above = gdb.gdb_commands(0x150000000, "d.efi", (0x140000000, 0x10))
        self.assertEqual(above[2], "add-symbol-file d.efi -o 0x10000000")
        self.assertEqual(gdb.gdb_commands(None, "d.efi", (0x140000000, 0x10)),
                         ["set pagination off", "target remote localhost:1234"])


if __name__ == "__main__":
    unittest.main()
