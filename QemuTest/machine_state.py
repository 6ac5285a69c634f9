"""The machine as the driver finds it under QEMU, read from the trace before
the driver's window, held against the simulated machine at the same point.

The simulator's UARTs are its report's (errlog-sim run --json): each one's
registers as the driver's entry found them (uarts[].atBoot). QEMU's are
read from every access before the window (the firmware's, the
application's), each named by register as trace_projection names it, the
divisor latch followed through LCR.DLAB; a register holds the last value
written to it or read from it. A read counts as much as a write: the
application reads back LCR and the divisor latch, and reads COM2's IER, IIR,
MCR and MSR just before it starts the driver (TestApp.cpp). FCR cannot be
read, and IIR bits 7:6 show only its FIFO enable: that bit is what is
compared, from an FCR write or an IIR read. A UART register is compared
when QEMU's trace shows it.

CMOS and CONFIG_ADDRESS are compared as the scenario gives them:
machine.cmos.bytes, a byte being the last value written to or read from its
index, and machine.pci.configAddress, the last 32-bit write to 0xCF8, when
the scenario has a PCI topology. A value the scenario gives that nobody
touched before the window is not seen.

Python 3 standard library only.
"""

from trace_projection import CMOS_DATA, CMOS_INDEX, PCI_ADDRESS, Machine, named, number, port_mapped_uarts

FCR_FIFO_ENABLE = 0x01
IIR_FIFOS_ENABLED = 0xC0
MSR_LINES = 0xF0  # CTS, DSR, RI, DCD; bits 3:0 are their deltas

# What is compared of a UART, in order: the name of QEMU's value, the text
# for it, and the simulator's value from the registers at the entry.
UART_VALUES = [
    ("lcr", "LCR", lambda at_boot: at_boot["lcr"]),
    ("divisor", "divisor latch", lambda at_boot: at_boot["divisor"]),
    ("fifo-enable", "FCR FIFO enable", lambda at_boot: at_boot["fcr"] & FCR_FIFO_ENABLE),
    ("mcr", "MCR", lambda at_boot: at_boot["mcr"]),
    ("ier", "IER", lambda at_boot: at_boot["ier"]),
    ("modem-lines", "MSR lines", lambda at_boot: at_boot["msr"] & MSR_LINES),
]


def _seen_uarts(accesses, bases):
    """QEMU's values by UART base, named as in UART_VALUES."""
    seen = {base: {} for base in bases}
    halves = {base: {} for base in bases}
    units = {"UART 0x%X" % base: base for base in bases}
    for _, unit, register, access in named(accesses, Machine([(base, 0) for base in bases])):
        base = units.get(unit)
        if base is None:
            continue
        if register in ("DLL", "DLM"):
            halves[base][register] = access.value
        elif register == "IIR/FCR":
            on = access.value & (FCR_FIFO_ENABLE if access.write else IIR_FIFOS_ENABLED)
            seen[base]["fifo-enable"] = FCR_FIFO_ENABLE if on else 0
        elif register == "MSR" and not access.write:
            seen[base]["modem-lines"] = access.value & MSR_LINES
        elif register in ("LCR", "MCR", "IER"):
            seen[base][register.lower()] = access.value
    for base, latch in halves.items():
        if len(latch) == 2:
            seen[base]["divisor"] = latch["DLL"] | latch["DLM"] << 8
    return seen


def _replay_cmos(accesses):
    index = None
    seen = {}
    for access in accesses:
        if access.port == CMOS_INDEX and access.write:
            index = access.value & 0x7F
        elif access.port == CMOS_DATA and index is not None:
            seen[index] = access.value
    return seen


class _Verdicts:
    def __init__(self):
        self.matches, self.mismatches, self.unseen = [], [], []

    def hold(self, what, seen, wanted, digits):
        """seen: QEMU's value, or None when the trace does not show it."""
        if seen is None:
            self.unseen.append("%s: the scenario's 0x%0*X; not seen before the driver" % (what, digits, wanted))
        elif seen == wanted:
            self.matches.append("%s 0x%0*X" % (what, digits, wanted))
        else:
            self.mismatches.append("%s: QEMU 0x%0*X, the scenario 0x%0*X" % (what, digits, seen, digits, wanted))


def compare(accesses_before, report, scenario):
    """(matches, mismatches, unseen): lists of text, one per value compared.
    report: the simulator's run of scenario (errlog-sim run --json)."""
    verdicts = _Verdicts()
    uarts = port_mapped_uarts(report)
    seen = _seen_uarts(accesses_before, [uart["base"] for uart in uarts])
    for uart in uarts:
        base = uart["base"]
        for name, text, wanted in UART_VALUES:
            if name in seen[base]:
                verdicts.hold("UART 0x%X %s" % (base, text), seen[base][name], wanted(uart["atBoot"]), 1)
    machine = scenario.get("machine", {})
    cmos = _replay_cmos(accesses_before)
    for key, value in machine.get("cmos", {}).get("bytes", {}).items():
        index = number(key)
        verdicts.hold("CMOS 0x%02X" % index, cmos.get(index), number(value), 2)
    if "pci" in machine:
        latched = [a.value for a in accesses_before if a.write and a.port == PCI_ADDRESS and a.width == 4]
        verdicts.hold("CONFIG_ADDRESS", latched[-1] if latched else None,
                      number(machine["pci"].get("configAddress", 0)), 8)
    return verdicts.matches, verdicts.mismatches, verdicts.unseen
