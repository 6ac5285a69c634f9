"""Port accesses, from QEMU or the simulator, projected the same way so that
they can be compared item by item.

The devices come from the simulator's run: the port-mapped UARTs of its
report and the UARTs behind a PCI function's BAR 0 in its scenario (named by
base), CMOS at 0x70/0x71, the Super I/O configuration ports, the PCI
configuration mechanism at 0xCF8/0xCFC; any other port is named by number.

- A UART access is named by register, with the divisor latch followed through
  LCR.DLAB (from the LCR the UART holds at the start).
- A CMOS data access carries the index last written to 0x70.
- A 32-bit access to 0xCF8 is CONFIG_ADDRESS; an access to 0xCFC-0xCFF with
  its enable bit set is a configuration cycle, named by bus, device,
  function and register (bits 27:24 are the extended register bits).
- Consecutive reads of one port are one wait: compared by the value that
  ended it; how many polls it took and what they read before are kept
  aside, since a model that paces output differently polls a different
  number of times.

Python 3 standard library only.
"""

import collections

UART_REGISTERS = ["RBR/THR", "IER", "IIR/FCR", "LCR", "MCR", "LSR", "MSR", "SCR"]
LCR = 3
DLAB = 0x80
CMOS_INDEX, CMOS_DATA = 0x70, 0x71
SUPER_IO_PORTS = (0x2E, 0x2F, 0x4E, 0x4F)
PCI_ADDRESS, PCI_DATA = 0xCF8, 0xCFC

GROUPS = ["UART", "CMOS", "Super I/O", "PCI config", "other ports"]

# key: what must be equal on both sides (unit, register, direction, width,
# value); polls and earlier: for a wait, the reads it took and the values
# they read before the last; accesses: raw accesses it stands for; first:
# the index of its first access.
Item = collections.namedtuple("Item", "group key polls earlier accesses first")


class Machine:
    """What the projection needs to know of the simulated machine."""

    def __init__(self, uarts):
        self.uarts = uarts  # [(base, lcr at the start)]

    @classmethod
    def from_run(cls, report, scenario):
        """The port-mapped UARTs of the simulator's report (errlog-sim run
        --json), with LCR as the entry found it, and the scenario's "uart" PCI
        functions, by their BAR 0."""
        uarts = [(uart["base"], uart["atBoot"]["lcr"]) for uart in port_mapped_uarts(report)]
        for function in scenario.get("machine", {}).get("pci", {}).get("functions", []):
            if function.get("uart"):
                bar0 = [bar for bar in function["bars"] if number(bar["index"]) == 0][0]
                uarts.append((number(bar0["base"]), 0))
        return cls(uarts)


def port_mapped_uarts(report):
    """The UARTs of the simulator's report that sit on the port bus."""
    return [uart for uart in report["uarts"] if uart["present"] and not uart["memoryMapped"]]


def number(value):
    return int(value, 0) if isinstance(value, str) else int(value)


class _Projector:
    def __init__(self, machine):
        self.uart_lcr = {base: lcr for base, lcr in machine.uarts}
        self.cmos_index = None
        self.config_address = 0

    def name(self, access):
        """(group, unit, register) of an access; updates the state it follows."""
        port = access.port
        for base in self.uart_lcr:
            if base <= port < base + 8:
                offset = port - base
                dlab = bool(self.uart_lcr[base] & DLAB)
                register = {0: "DLL", 1: "DLM"}.get(offset) if dlab else None
                register = register or UART_REGISTERS[offset]
                if access.write and offset == LCR:
                    self.uart_lcr[base] = access.value
                return "UART", "UART 0x%X" % base, register
        if port == CMOS_INDEX:
            if access.write:
                self.cmos_index = access.value & 0x7F
            return "CMOS", "CMOS", "index"
        if port == CMOS_DATA:
            index = "?" if self.cmos_index is None else "0x%02X" % self.cmos_index
            return "CMOS", "CMOS", "data[%s]" % index
        if port in SUPER_IO_PORTS:
            return "Super I/O", "Super I/O", "port 0x%X" % port
        if port == PCI_ADDRESS and access.width == 4:
            if access.write:
                self.config_address = access.value
            return "PCI config", "PCI", "CONFIG_ADDRESS"
        if PCI_DATA <= port < PCI_DATA + 4:
            address = self.config_address
            if not address & 0x80000000:
                return "PCI config", "PCI", "CONFIG_DATA+%d (disabled)" % (port - PCI_DATA)
            register = ((address >> 24) & 0xF) << 8 | (address & 0xFC) | (port - PCI_DATA)
            return "PCI config", "PCI", "%02x:%02x.%d @0x%03x" % (
                (address >> 16) & 0xFF, (address >> 11) & 0x1F, (address >> 8) & 0x7, register)
        return "other ports", "port 0x%X" % port, ""


def named(accesses, machine):
    """(group, unit, register, access) for each access, in order."""
    projector = _Projector(machine)
    for access in accesses:
        yield projector.name(access) + (access,)


def project(accesses, machine):
    """The items of a stream of accesses, in order."""
    items = []
    for group, unit, register, access in named(accesses, machine):
        direction = "w" if access.write else "r"
        last = items[-1] if items else None
        if (not access.write and last is not None and last.key[:4] == (unit, register, "r", access.width)
                and last.first + last.accesses == access.index):
            earlier = last.earlier
            if last.key[4] != access.value and last.key[4] not in earlier:
                earlier = earlier + (last.key[4],)
            items[-1] = last._replace(key=last.key[:4] + (access.value,), polls=last.polls + 1, earlier=earlier,
                                      accesses=last.accesses + 1)
            continue
        items.append(Item(group, (unit, register, direction, access.width, access.value), 1, (), 1, access.index))
    return items


def describe(item):
    unit, register, direction, width, value = item.key
    digits = 2 * width
    text = "%s %s %s 0x%0*X" % (unit, register, "<-" if direction == "w" else "->", digits, value)
    if item.polls > 1:
        text += " (wait: %d reads" % item.polls
        if item.earlier:
            text += ", before it " + ", ".join("0x%0*X" % (digits, v) for v in item.earlier)
        text += ")"
    return text
