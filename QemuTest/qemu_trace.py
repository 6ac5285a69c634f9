"""QEMU's own trace of its device models, read as a list of port accesses.

QEMU's log backend writes trace events to the -D file. Three groups are
asked for:

- memory_region_ops_read/_write: every access that reaches a device model's
  region, with its absolute address, size and value. Below 0x10000 these are
  I/O ports (the PC has RAM, not device regions, at those memory addresses),
  including ports no device claims (region 'io', read as all ones). This is
  the stream compared with the simulator's: it names the port, and so which
  UART.
- serial_read/_write: the UART model's own view, register offset and value
  but not which UART.
- pci_cfg_read/_write: the configuration cycles a present function saw.

The device-level events are the same accesses seen from inside the models;
check_device_events() holds each against its port access,
which is what shows the port-level stream to be the devices' view.

Python 3 standard library only.
"""

import collections
import re

TRACE_EVENTS = ["memory_region_ops_*", "serial_*", "pci_cfg_*"]
_TRACE_LINE = re.compile(r"^(memory_region_ops_|serial_|pci_cfg_)")

_OPS = re.compile(r"^memory_region_ops_(read|write) cpu \S+ mr \S+ addr (0x[0-9a-f]+) value (0x[0-9a-f]+) "
                  r"size (\d+) name '([^']*)'")
_SERIAL = re.compile(r"^serial_(read|write) \S+ addr (0x[0-9a-f]+) val (0x[0-9a-f]+)")
_PCI = re.compile(r"^pci_cfg_(read|write) (\S+) ([0-9a-f]{2}):([0-9a-f]{2})\.([0-7]) @(0x[0-9a-f]+) (?:->|<-) "
                  r"(0x[0-9a-f]+)")

IO_SPACE_END = 0x10000
PCI_ADDRESS_PORT = 0xCF8
PCI_DATA_PORT = 0xCFC

# A port access, on either side: index in its own stream, direction, port,
# width in bytes, value (masked to the width).
Access = collections.namedtuple("Access", "index write port width value")

# A device-level event, and the number of port accesses that came before it.
DeviceEvent = collections.namedtuple("DeviceEvent", "kind write fields before")


class TraceError(Exception):
    pass


def trace_options():
    """QEMU options that write the traces this module reads to the -D file."""
    options = []
    for event in TRACE_EVENTS:
        options += ["-trace", event]
    return options


def split_log(log_path, trace_path):
    """Moves the trace lines out of QEMU's -D log (which -d int shares) into
    trace_path, so that the log keeps only what it held without tracing."""
    kept = []
    with open(log_path, "r", errors="replace") as log, open(trace_path, "w") as trace:
        for line in log:
            if _TRACE_LINE.match(line):
                trace.write(line)
            else:
                kept.append(line)
    with open(log_path, "w") as log:
        log.writelines(kept)


def parse(lines):
    """The port accesses and the device-level events of a trace."""
    accesses = []
    events = []
    for line in lines:
        match = _OPS.match(line)
        if match:
            address = int(match.group(2), 16)
            if address < IO_SPACE_END:
                width = int(match.group(4))
                value = int(match.group(3), 16) & ((1 << (8 * width)) - 1)
                accesses.append(Access(len(accesses), match.group(1) == "write", address, width, value))
            continue
        match = _SERIAL.match(line)
        if match:
            events.append(DeviceEvent("serial", match.group(1) == "write",
                                      (int(match.group(2), 16), int(match.group(3), 16)), len(accesses)))
            continue
        match = _PCI.match(line)
        if match:
            bus, device, function = (int(match.group(n), 16) for n in (3, 4, 5))
            events.append(DeviceEvent("pci", match.group(1) == "write",
                                      (bus, device, function, int(match.group(6), 16), int(match.group(7), 16)),
                                      len(accesses)))
    return accesses, events


def read(path):
    with open(path, "r", errors="replace") as handle:
        return parse(handle)


def check_device_events(accesses, events):
    """Holds every serial_* and pci_cfg_* event against its port access.
    Returns the number checked per kind; raises TraceError on the first that
    disagrees."""
    checked = collections.Counter()
    address = 0
    latched = {}
    # The CONFIG_ADDRESS value in force at each data-port access.
    for access in accesses:
        if access.port == PCI_ADDRESS_PORT and access.write and access.width == 4:
            address = access.value
        if PCI_DATA_PORT <= access.port < PCI_DATA_PORT + 4:
            latched[access.index] = address
    for event in events:
        # QEMU traces a write's region access before the model's event, a
        # read's after it (it needs the value).
        position = event.before - 1 if event.write else event.before
        if not 0 <= position < len(accesses):
            raise TraceError("%s event with no port access beside it" % event.kind)
        access = accesses[position]
        if event.kind == "serial":
            offset, value = event.fields
            # A UART's eight registers sit at an 8-aligned base.
            ok = access.write == event.write and access.port % 8 == offset and access.value == value
            what = "serial_%s offset %d value 0x%x" % ("write" if event.write else "read", offset, value)
        else:
            bus, device, function, register, value = event.fields
            config = latched.get(access.index)
            ok = (config is not None and access.write == event.write
                  and (config >> 16) & 0xFF == bus and (config >> 11) & 0x1F == device
                  and (config >> 8) & 0x7 == function
                  and (config & 0xFC) + (access.port - PCI_DATA_PORT) == register
                  and access.value == value)
            what = "pci_cfg_%s %02x:%02x.%d @0x%x value 0x%x" % (
                "write" if event.write else "read", bus, device, function, register, value)
        if not ok:
            raise TraceError("%s disagrees with the port access after it: %s 0x%x (width %d) value 0x%x" % (
                what, "write" if access.write else "read", access.port, access.width, access.value))
        checked[event.kind] += 1
    return checked
