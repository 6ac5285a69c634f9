"""The machine as the driver finds it under QEMU, read from the trace before
the driver's window, held against what the simulator's scenario says.

Every UART register access before the window (the firmware's, the
application's) is replayed per UART, with the divisor latch followed through
LCR.DLAB. A read counts as much as a write: the application reads back LCR
and the divisor latch, and reads COM2's IER, IIR, MCR and MSR just before
it starts the driver (TestApp.cpp). FCR cannot be read: IIR bits 7:6 show
whether its FIFO enable is set. A CMOS byte is the last value written to or
read from its index. CONFIG_ADDRESS is the last 32-bit write to 0xCF8. A
register nobody touched before the window is not seen.

The comparison is of what the scenario gives: uartN lcr, divisor, fcr (bits
1 and 2 clear themselves), mcr, ier, modemLines; machine.cmos.bytes; and
machine.pci.configAddress when the scenario has a PCI topology.

Python 3 standard library only.
"""

from trace_projection import CMOS_DATA, CMOS_INDEX, LEGACY_UART_BASES, PCI_ADDRESS, number

THR_DLL, IER_DLM, IIR_FCR, LCR, MCR, MSR = 0, 1, 2, 3, 4, 6
DLAB = 0x80
FCR_SELF_CLEARING = 0x06
FCR_FIFO_ENABLE = 0x01
IIR_FIFOS_ENABLED = 0xC0
MSR_LINES = {"cts": 0x10, "dsr": 0x20, "ri": 0x40, "dcd": 0x80}


def _replay_uart(accesses, base):
    seen = {}
    lcr = 0
    for access in accesses:
        if not base <= access.port < base + 8:
            continue
        offset = access.port - base
        dlab = bool(lcr & DLAB)
        if offset == LCR:
            lcr = access.value
            seen["lcr"] = lcr
        elif dlab and offset in (THR_DLL, IER_DLM):
            shift = 8 * offset
            divisor = seen.get("divisor-bytes", {})
            divisor[shift] = access.value
            seen["divisor-bytes"] = divisor
        elif offset == IIR_FCR:
            # A write sets FCR; a read shows its FIFO enable through IIR.
            if access.write:
                seen["fcr"] = access.value & ~FCR_SELF_CLEARING
            else:
                seen["fifo-enable"] = FCR_FIFO_ENABLE if access.value & IIR_FIFOS_ENABLED else 0
        elif offset == MCR:
            seen["mcr"] = access.value
        elif offset == IER_DLM:
            seen["ier"] = access.value
        elif offset == MSR and not access.write:
            seen["modemLines"] = access.value & sum(MSR_LINES.values())
    halves = seen.pop("divisor-bytes", {})
    if len(halves) == 2:
        seen["divisor"] = halves[0] | halves[8] << 8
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


def compare(accesses_before, scenario):
    """(matches, mismatches, unseen): lists of text, one per value the
    scenario gives."""
    verdicts = _Verdicts()
    machine = scenario.get("machine", {})
    for slot, legacy in enumerate(LEGACY_UART_BASES):
        config = machine.get("uart%d" % slot, {})
        if not config.get("present", slot == 0) or config.get("memoryMapped", False):
            continue
        base = number(config.get("portBase", 0)) or legacy
        seen = _replay_uart(accesses_before, base)
        for name in ("lcr", "divisor", "fcr", "mcr", "ier", "modemLines"):
            if name not in config:
                continue
            if name == "modemLines":
                wanted = sum(bit for line, bit in MSR_LINES.items() if config[name].get(line))
            else:
                wanted = number(config[name])
            if name == "fcr":
                wanted &= ~FCR_SELF_CLEARING
                if "fcr" not in seen and "fifo-enable" in seen:
                    name, wanted = "fifo-enable", wanted & FCR_FIFO_ENABLE
            what = "UART 0x%X %s" % (base, {"modemLines": "MSR lines", "fifo-enable": "FCR FIFO enable (IIR)"}.get(
                name, name.upper()))
            verdicts.hold(what, seen.get(name), wanted, 1)
    cmos = _replay_cmos(accesses_before)
    for key, value in machine.get("cmos", {}).get("bytes", {}).items():
        index = number(key)
        verdicts.hold("CMOS 0x%02X" % index, cmos.get(index), number(value), 2)
    if "pci" in machine:
        latched = [a.value for a in accesses_before if a.write and a.port == PCI_ADDRESS and a.width == 4]
        verdicts.hold("CONFIG_ADDRESS", latched[-1] if latched else None,
                      number(machine["pci"].get("configAddress", 0)), 8)
    return verdicts.matches, verdicts.mismatches, verdicts.unseen
