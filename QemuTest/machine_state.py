"""The machine as the driver finds it under QEMU, read from the trace before
the driver's window, held against what the simulator's scenario says.

Every UART register write before the window (the firmware's, the
application's) is replayed per UART, with the divisor latch followed through
LCR.DLAB; LCR and the divisor latch also count when they are read (the
application reads them back). A CMOS byte is the last value written to or
read from its index. A register nobody wrote or read before the window is
not seen: it holds QEMU's reset value, which the trace cannot show.

The comparison is of what the scenario gives: uartN lcr, divisor, fcr (bits
1 and 2 clear themselves), mcr, ier, and machine.cmos.bytes.

Python 3 standard library only.
"""

from trace_projection import CMOS_DATA, CMOS_INDEX, LEGACY_UART_BASES, number

THR_DLL, IER_DLM, FCR, LCR, MCR = 0, 1, 2, 3, 4
DLAB = 0x80
FCR_SELF_CLEARING = 0x06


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
        elif access.write and offset == FCR:
            seen["fcr"] = access.value & ~FCR_SELF_CLEARING
        elif access.write and offset == MCR:
            seen["mcr"] = access.value
        elif access.write and offset == IER_DLM:
            seen["ier"] = access.value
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


def compare(accesses_before, scenario):
    """(matches, mismatches, unseen): lists of text, one per value the
    scenario gives."""
    matches, mismatches, unseen = [], [], []
    machine = scenario.get("machine", {})
    for slot, legacy in enumerate(LEGACY_UART_BASES):
        config = machine.get("uart%d" % slot, {})
        if not config.get("present", slot == 0) or config.get("memoryMapped", False):
            continue
        base = number(config.get("portBase", 0)) or legacy
        seen = _replay_uart(accesses_before, base)
        for name in ("lcr", "divisor", "fcr", "mcr", "ier"):
            if name not in config:
                continue
            wanted = number(config[name])
            if name == "fcr":
                wanted &= ~FCR_SELF_CLEARING
            what = "UART 0x%X %s" % (base, name.upper())
            if name not in seen:
                unseen.append("%s: the scenario's 0x%X; not seen before the driver" % (what, wanted))
            elif seen[name] == wanted:
                matches.append("%s 0x%X" % (what, wanted))
            else:
                mismatches.append("%s: QEMU 0x%X, the scenario 0x%X" % (what, seen[name], wanted))
    cmos = _replay_cmos(accesses_before)
    for key, value in machine.get("cmos", {}).get("bytes", {}).items():
        index, wanted = number(key), number(value)
        what = "CMOS 0x%02X" % index
        if index not in cmos:
            unseen.append("%s: the scenario's 0x%02X; not seen before the driver" % (what, wanted))
        elif cmos[index] == wanted:
            matches.append("%s 0x%02X" % (what, wanted))
        else:
            mismatches.append("%s: QEMU 0x%02X, the scenario 0x%02X" % (what, cmos[index], wanted))
    return matches, mismatches, unseen
