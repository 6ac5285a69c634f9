#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target to Fuzz/corpus/<target>/.

Each seed is built field by field in the input layout its target reads (the
comment at the top of each Fuzz/fuzz_*.cpp); values are little-endian. The
seeds are small cases worth starting from, not a test suite: libFuzzer
mutates them. Run again after changing an input layout:

    python3 Fuzz/make_corpus.py
"""

import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


LOG_GUID = guid(0xACE4C26A, 0x4A31, 0x4861, [0x8E, 0xF9, 0xDA, 0xD0, 0x7C, 0xFD, 0x39, 0x1F])
LEVEL_GUID = guid(0x59D1C24F, 0x50F1, 0x401A, [0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43])
LOG_SIZE = 3592


# --- fuzz_error_log ---------------------------------------------------------

def ring(empty, total, read, write, seed=0, patches=(), ops=b""):
    data = u16(empty) + u16(total) + u8(read) + u8(write) + u64(seed) + u8(len(patches))
    for offset, value in patches:
        data += u16(offset) + u8(value)
    return data + ops


APPEND_ONE = u8(0x00)
DRAIN = u8(0xC0)


def appends(count):
    """Appends with counter values, 64 per operation byte at most."""
    ops = b""
    while count > 0:
        n = min(count, 64)
        ops += u8(n - 1)
        count -= n
    return ops


def append_values(*values):
    return u8(0x40) + b"".join(u32(v) for v in values)


ERROR_LOG = {
    "empty-append-drain": ring(1, 0, 0, 0, ops=APPEND_ONE + DRAIN + DRAIN),
    "fill-overwrite-drain": ring(1, 0, 0, 0, ops=appends(128) + APPEND_ONE + DRAIN + APPEND_ONE + DRAIN),
    "equal-indices-flag-2": ring(2, 300, 5, 5, seed=0x1234, ops=DRAIN + APPEND_ONE + DRAIN + APPEND_ONE + APPEND_ONE),
    "count-near-wrap": ring(1, 0xFFF0, 3, 3, seed=7, ops=appends(32) + DRAIN + appends(130) + DRAIN),
    "partial-flag-1-reserved": ring(1, 40, 10, 20, seed=99, patches=[(2, 0xAB), (3, 0xCD), (30, 0x55)],
                                    ops=append_values(1, 2, 3, 4, 5, 6) + DRAIN + append_values(0xFFFFFFFF, 0, 0, 0, 0, 7)),
    "full-slot-127": ring(0, 128, 127, 127, seed=5, ops=APPEND_ONE + DRAIN),
}


# --- fuzz_hob_walk ----------------------------------------------------------

KIND_GUID, KIND_HANDOFF, KIND_MEMORY, KIND_RESOURCE, KIND_END, KIND_RAW = 0, 3, 4, 5, 6, 7
NAME_LOG, NAME_LEVEL, NAME_NEAR, NAME_RAW = 0, 1, 2, 3
LENGTH_NATURAL, LENGTH_ZERO, LENGTH_SHORT, LENGTH_PLUS, LENGTH_RAW, LENGTH_ROOM = 0, 3, 4, 5, 6, 7


def hob(kind, data=b"", length=(LENGTH_NATURAL,), name=None, raw_type=None):
    out = u8(kind)
    if kind == KIND_RAW:
        out += u16(raw_type)
    if kind == KIND_GUID or (kind == KIND_RAW and raw_type == 4):
        out += name
    out += u8(len(data)) + data
    out += u8(length[0])
    if length[0] in (LENGTH_SHORT, LENGTH_PLUS, LENGTH_ROOM):
        out += u8(length[1])
    elif length[0] == LENGTH_RAW:
        out += u16(length[1])
    return out


def hob_list(options, lookup_type, end_length, *hobs):
    return u8(options) + u16(lookup_type) + u16(end_length) + b"".join(hobs)


def name(kind, near_log=True, index=0, flip=1, raw=b""):
    if kind == NAME_NEAR:
        return u8(NAME_NEAR) + u8(1 if near_log else 0) + u8(index) + u8(flip)
    if kind == NAME_RAW:
        return u8(NAME_RAW) + raw
    return u8(kind)


HANDOFF = hob(KIND_HANDOFF, bytes(48))
LOG_HOB = hob(KIND_GUID, b"\x01\x00", (LENGTH_RAW, 24 + LOG_SIZE), name(NAME_LOG))
LEVEL_HOB = hob(KIND_GUID, u64(0x80000042), name=name(NAME_LEVEL))

HOB_WALK = {
    "handoff-log-level": hob_list(0, 3, 8, HANDOFF, LOG_HOB, LEVEL_HOB),
    "near-names-then-level-0": hob_list(1, 4, 8, HANDOFF, hob(KIND_GUID, u64(5), name=name(NAME_NEAR, False, 15, 0x80)),
                                        hob(KIND_GUID, u64(0), name=name(NAME_LEVEL)), LOG_HOB),
    "zero-length": hob_list(0, 2, 8, HANDOFF, hob(KIND_RESOURCE, bytes(40)), hob(KIND_MEMORY, bytes(8), (LENGTH_ZERO,))),
    "guid-hob-shorter-than-header": hob_list(0, 4, 8, HANDOFF, hob(KIND_GUID, bytes(8), (LENGTH_SHORT, 16), name(NAME_LOG)),
                                             LOG_HOB),
    "unaligned-length": hob_list(0, 0xFFFF, 0, HANDOFF, hob(KIND_RESOURCE, bytes(16), (LENGTH_PLUS, 3)), LEVEL_HOB),
    "end-hob-midway": hob_list(1, 1, 0xFFFF, HANDOFF, hob(KIND_END), LOG_HOB, LEVEL_HOB),
    # HobLength 24: no room for a level, so the search goes on to CMOS, or
    # to a later level HOB.
    "level-hob-without-data": hob_list(0, 4, 8, HANDOFF, hob(KIND_GUID, b"", name=name(NAME_LEVEL)), LOG_HOB),
    "level-hob-without-data-then-level": hob_list(0, 4, 8, HANDOFF, hob(KIND_GUID, b"", name=name(NAME_LEVEL)),
                                                  LOG_HOB, LEVEL_HOB),
    "level-hob-of-4-bytes": hob_list(0, 4, 8, HANDOFF, hob(KIND_GUID, u32(0x80000004), name=name(NAME_LEVEL)),
                                     LEVEL_HOB),
    "raw-type-guid-with-room": hob_list(0, 0x1234, 8, hob(KIND_RAW, u64(9), (LENGTH_ROOM, 2), name(NAME_LEVEL), raw_type=4),
                                        hob(KIND_RAW, bytes(4), raw_type=0x1234)),
}


# --- fuzz_print -------------------------------------------------------------

def print_input(buffer_size, fmt, slots=(), options=0):
    slots = list(slots) + [(0, b"")] * (8 - len(slots))
    data = u16(buffer_size) + u8(options)
    for value, string in slots:
        data += u64(value)
        if string is None:
            data += u8(0xFF)
        else:
            data += u8(len(string)) + string
    return data + fmt


PRINT = {
    "string-decimal-hex": print_input(64, b"%a %d %x\n", [(0, b"text"), (0xFFFFFFFF, None), (0xBEEF, None)]),
    "flags-widths": print_input(16, b"%-10a|%08d|%*d|%lx|%p|%c%%",
                                [(0, b"left"), ((1 << 64) - 42, None), (12, None), (7, None),
                                 (0x123456789ABCDEF0, None), (0x1122334455667788, None), (0x41, None)], options=1),
    "status-names": print_input(300, b"%r %r %r %r",
                                [(0, None), (5, None), ((1 << 63) | 14, None), ((1 << 63) | 99, None)]),
    "unknown-and-null-string": print_input(7, b"%5q %a %l", [(0, None)]),
    "line-ends": print_input(3, b"a\r\nb\n\rc\rd\n", options=1),
    "size-zero": print_input(0, b"%a", [(0, b"never written")]),
    "null-format": print_input(10, b"", options=2),
    "nine-conversions": print_input(120, b"%d%d%d%d%d%d%d%d%a", [(i, None) for i in range(8)]),
    "star-negative": print_input(40, b"[%*a]", [(0xFFFFFFF6, None), (0, b"x")]),
}


# --- fuzz_pci_discovery -----------------------------------------------------

OPT_MMIO, OPT_WRITE, OPT_UART_MODEL = 1, 2, 4
BASE_DEFAULT, BASE_RAW, BASE_IO, BASE_MEMORY = 0 << 3, 1 << 3, 2 << 3, 3 << 3


def endpoint(bus, device, function, bars=(), pm=None, raw=()):
    kind = (4 if pm else 0) | (len(raw) << 5)
    out = u8(kind) + u8(bus) + u8(device) + u8(function) + u8(len(bars))
    for bar in bars:
        out += bar
    if pm:
        out += u8((pm[0] - 0x40) // 4) + u8(pm[1])
    for offset, value in raw:
        out += u16(offset) + u8(value)
    return out


def io_bar(base, size_log2, unassigned=False):
    return u8(0x80 if unassigned else 0x00) + u32(base) + u8(size_log2 - 2)


def mem32_bar(base, size_log2, unassigned=False):
    return u8(0x81 if unassigned else 0x01) + u32(base) + u8(size_log2 - 4)


def bridge(bus, device, function, secondary, subordinate, io=None, io32=None, memory=None, pm=None):
    kind = 1 | (4 if pm else 0)
    out = u8(kind) + u8(bus) + u8(device) + u8(function) + u8(secondary) + u8(subordinate)
    window = 0x20 if memory else 0
    if io:
        out += u8(window | 0) + u8(io[0] >> 12) + u8(io[1] >> 12)
    elif io32:
        out += u8(window | 1) + u32(io32[0]) + u32(io32[1])
    else:
        out += u8(window | 2)
    if memory:
        out += u16(memory[0] >> 20) + u16(memory[1] >> 20)
    if pm:
        out += u8((pm[0] - 0x40) // 4) + u8(pm[1])
    return out


def entry(device, function, pm=0):
    """An entry by number (mode 3), with a raw PM offset when one is given."""
    if pm == 0:
        return u8(0x03) + u8(device) + u8(function)
    return u8(0x03 | 0x0C | 0x10) + u8(device) + u8(function) + u16(pm)


def pci_input(options, base, functions, entries, write=b""):
    data = u8(options) + u32(base) + u8(len(functions)) + b"".join(functions)
    data += u8(len(entries)) + b"".join(entries)
    return data + u8(len(write)) + write


PCI = {
    "uart-on-bus-0": pci_input(BASE_DEFAULT, 0, [endpoint(0, 5, 0, [io_bar(0xE000, 3)])], [entry(5, 0)]),
    "bridge-uart-power": pci_input(
        OPT_WRITE | OPT_UART_MODEL | BASE_IO, 0xE100,
        [bridge(0, 1, 0, 1, 1, io=(0xE000, 0xEFFF)), endpoint(1, 0, 0, [io_bar(0, 3, unassigned=True)], pm=(0x50, 3))],
        [entry(1, 0), entry(0, 0, 0x54)], write=b"ok\r\n"),
    "memory-form": pci_input(
        OPT_MMIO | OPT_WRITE | BASE_MEMORY, 0xF0001000,
        [bridge(0, 2, 0, 3, 3, memory=(0xF0000000, 0xF0FFFFFF)),
         endpoint(3, 0, 1, [io_bar(0x2000, 3), mem32_bar(0, 12, unassigned=True)])],
        [entry(2, 0), entry(0, 1)], write=b"x"),
    "two-bridges-pm": pci_input(
        BASE_DEFAULT, 0,
        [bridge(0, 1, 0, 1, 2, io=(0xE000, 0xEFFF), pm=(0x60, 3)), bridge(1, 2, 0, 2, 2, io=(0xE000, 0xEFFF)),
         endpoint(2, 3, 0, [io_bar(0xE800, 3)])],
        [entry(1, 0, 0x64), entry(2, 0), entry(3, 0)]),
    "empty-list": pci_input(BASE_RAW, 0x2F8, [endpoint(0, 5, 0, [io_bar(0xE000, 3)])], []),
    "listed-uart-missing": pci_input(OPT_WRITE, 0, [bridge(0, 1, 0, 1, 1, io32=(0x3000, 0x3FFF))], [entry(1, 0), entry(7, 0)],
                                     write=b"z"),
}


# --- fuzz_decoder -----------------------------------------------------------

FORMAT_AUTO, FORMAT_RAW, FORMAT_GUID_HOB, FORMAT_HOB_LIST = 0, 1, 2, 3


def log_bytes(empty, total, read, write, filled=0):
    data = bytearray(u16(empty) + u16(total) + u16(read) + u16(write) + bytes(28 * 128))
    for slot in range(filled):
        at = 8 + 28 * slot
        data[at:at + 2] = u16(slot)
        data[at + 4:at + 28] = b"".join(u32(slot * 6 + i) for i in range(6))
    return bytes(data)


def guid_hob(name_bytes, payload, length=None):
    length = 24 + len(payload) if length is None else length
    return u16(4) + u16(length) + u32(0) + name_bytes + payload


def handoff_hob():
    return u16(1) + u16(56) + u32(0) + bytes(48)


END_HOB = u16(0xFFFF) + u16(8) + u32(0)
PARTIAL_LOG = log_bytes(0, 12, 2, 12, filled=12)

DECODER = {
    "raw-empty": u8(FORMAT_AUTO) + log_bytes(1, 0, 0, 0),
    "raw-partial": u8(FORMAT_RAW) + PARTIAL_LOG,
    "guid-hob": u8(FORMAT_AUTO) + guid_hob(LOG_GUID, PARTIAL_LOG),
    "hob-list": u8(FORMAT_HOB_LIST) + handoff_hob() + guid_hob(LEVEL_GUID, u64(0x80000000))
    + guid_hob(LOG_GUID, log_bytes(2, 300, 7, 7, filled=128)) + END_HOB,
    "hob-list-bad-length": u8(FORMAT_AUTO) + handoff_hob() + guid_hob(LOG_GUID, PARTIAL_LOG, length=60) + END_HOB,
    "short": u8(FORMAT_AUTO) + b"\x01\x00\x05\x00\x01",
    "empty": u8(FORMAT_GUID_HOB),
}


# --- fuzz_image -------------------------------------------------------------
# Seeds from the examples in docs/examples/ that run on the default image:
# their boards, HOB lists, CMOS bytes, variables, faults and steps in the
# layout of Fuzz/fuzz_image.cpp (slot contents become a slot seed).

BOARD_DEFAULT, BOARD_READY = 0, 1
HOB_LOG, HOB_LEVEL, HOB_RAW = 0, 1, 3
SERVICES = ["InstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
            "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "GetVariable"]
STATUS_OUT_OF_RESOURCES, STATUS_DEVICE_ERROR = 0, 1
NO_VARIABLE = 0xFF


def image_input(board=BOARD_DEFAULT, cmos=(), variable=None, faults=(), hobs=(), calls=b""):
    data = u8(board) + u8(len(cmos)) + b"".join(u8(i) + u8(v) for i, v in cmos)
    data += u8(NO_VARIABLE) if variable is None else u8(len(variable)) + variable
    data += u8(len(faults)) + b"".join(u8(SERVICES.index(name)) + u8(nth - 1) + u8(status)
                                       for name, nth, status in faults)
    return data + u8(len(hobs)) + b"".join(hobs) + calls


def log_hob(empty, total, read, write, seed=0, hob_length=0):
    return u8(HOB_LOG) + u16(empty) + u16(total) + u8(read) + u8(write) + u64(seed) + u16(hob_length)


def level_hob(value, length=8):
    return u8(HOB_LEVEL) + u64(value) + u8(length)


def raw_hob(hob_type, body, hob_length=0):
    return u8(HOB_RAW) + u16(hob_type) + u8(len(body)) + body + u16(hob_length)


def op(call, variant=0):
    return u8(variant * 9 + call)


def add(*values):
    return op(0) + b"".join(u32(v) for v in values)


def adds(count):
    """AddErrorLog `count` times with counting values, in powers of two."""
    out = b""
    for bit in reversed(range(8)):
        while count >= 1 << bit:
            out += op(1, bit)
            count -= 1 << bit
    return out


SIGNAL, ACQUIRE, GET_MASK = op(2) + u8(0), op(3), op(4)


def set_mask(mask):
    return op(5) + u64(mask)


def debug_print(level, fmt, *slots):
    """Slots in the order the format reads them: bytes for %a, numbers else."""
    out = op(6) + u32(level) + u8(len(fmt)) + fmt
    for slot in slots:
        out += u8(len(slot)) + slot if isinstance(slot, bytes) else u64(slot)
    return out


def tpl(index):
    return op(7, index)


UNLOAD = op(8)
QEMU_CMOS = [(0x6F, 0), (0x7A, 0), (0x7B, 0), (0x7C, 0), (0x7D, 0x80)]

IMAGE = {
    # default.json: three unread entries, appends past 128, a signal, a drain and the mask.
    "default": image_input(hobs=[log_hob(0, 3, 0, 3, seed=0xE0000001)],
                           calls=adds(126) + SIGNAL + ACQUIRE + GET_MASK + set_mask(0x80000004) + GET_MASK),
    # qemu-pc.json: no Super I/O, COM1 set up, the log at TotalCount 125.
    "qemu-pc": image_input(BOARD_READY, cmos=QEMU_CMOS, hobs=[log_hob(0, 125, 122, 125, seed=0xA0007A00)],
                           calls=GET_MASK + ACQUIRE + adds(3) + SIGNAL + ACQUIRE),
    # refused-log.json: ReadIndex 200, a level HOB after a raw HOB.
    "refused-log": image_input(hobs=[raw_hob(3, bytes(8) + u64(0) + u64(0x100000) + u64(0x10000000)),
                                     level_hob(0x80000002), log_hob(0, 5, 200, 5)],
                               calls=add(1, 2, 3, 4, 5, 6) + GET_MASK),
    # stuck-uart-and-faults.json, but for the stuck UART: EFIDebug, a failing
    # installation, 128 appends, a signal and a drain.
    "faults-and-variable": image_input(variable=bytes([0, 0, 0, 0x80, 0, 0, 0, 0]),
                                       faults=[("InstallProtocolInterface", 4, STATUS_OUT_OF_RESOURCES)],
                                       hobs=[log_hob(1, 0, 0, 0)], calls=adds(128) + SIGNAL + ACQUIRE),
    # bring-up-steps.json's messages: CMOS 0x7A = 0x40, a message at TPL_NOTIFY.
    "bring-up-messages": image_input(cmos=[(0x7A, 0x40)], hobs=[log_hob(1, 0, 0, 0)],
                                     calls=tpl(2) + debug_print(0x80000000, b"bring-up: %a %d %r\n", b"root port", 28,
                                                                (1 << 63) | 6) + tpl(0)
                                     + debug_print(0x40, b"filtered %a\n", b"text") + UNLOAD),
    # No log HOB at all, a second level HOB too short for a level.
    "no-log": image_input(BOARD_READY, hobs=[level_hob(0x80000004, 4), level_hob(0x80000042)],
                          calls=add(7, 7, 7, 7, 7, 7) + GET_MASK + set_mask(0) + debug_print(0x80000000, b"%a", b"")),
}


def main():
    corpus = HERE / "corpus"
    for target, seeds in [("fuzz_error_log", ERROR_LOG), ("fuzz_hob_walk", HOB_WALK), ("fuzz_print", PRINT),
                          ("fuzz_pci_discovery", PCI), ("fuzz_decoder", DECODER), ("fuzz_image", IMAGE)]:
        directory = corpus / target
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name_, data in seeds.items():
            (directory / f"{name_}.bin").write_bytes(data)
        print(f"{directory.relative_to(HERE.parent)}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
