"""Two projected streams (trace_projection), QEMU's and the simulator's,
aligned item by item, every difference either explained or not.

Items are aligned on their keys (unit, register, direction, width, value):
the same writes and the same reads, in the same order, with the same values.
A difference is explained only by one of the rules below, each written up
in docs/qemu.md ("The simulator against QEMU"); anything else is a fault to
find, in our model or in the scenario that describes QEMU's machine.

Python 3 standard library only.
"""

import collections
import difflib

from trace_projection import GROUPS, describe

# The documented differences of QEMU's, by kind.
EXPLANATIONS = {
    "pacing": "QEMU's UART does not pace output to the baud rate: a byte leaves as it is written, so a wait on "
              "LSR ends at its first read",
    "firmware": "the firmware's own accesses inside the window: it checks its input consoles (COM1 LSR, the "
                "keyboard controller's status) as StartImage begins",
}

ALWAYS_SHOWN = ("UART", "CMOS", "PCI config")

Difference = collections.namedtuple("Difference", "group kind text")


class Result:
    def __init__(self):
        self.accesses = {"QEMU": collections.Counter(), "sim": collections.Counter()}
        self.compared = collections.Counter()
        self.same = collections.Counter()
        self.explained = []
        self.unexplained = []
        self.stretches = []  # the unexplained items, stretch by stretch, for showing

    def rows(self):
        """(group, QEMU accesses, sim accesses, compared, same, explained,
        unexplained) for the UARTs, CMOS and PCI configuration, and for any
        other group with an access."""
        rows = []
        for group in GROUPS:
            qemu, sim = self.accesses["QEMU"][group], self.accesses["sim"][group]
            if not (qemu or sim or group in ALWAYS_SHOWN):
                continue
            explained = sum(1 for d in self.explained if d.group == group)
            unexplained = sum(1 for d in self.unexplained if d.group == group)
            rows.append((group, qemu, sim, self.compared[group], self.same[group], explained, unexplained))
        return rows


def _side(items, where):
    return "%s #%d %s" % (where, items.first, describe(items))


def compare(qemu_items, sim_items, firmware_accesses=(), firmware_group=None):
    """The Result of aligning the two streams. firmware_accesses are the
    firmware's accesses taken out of QEMU's window; firmware_group(access)
    names the group each counts in."""
    result = Result()
    for items, side in ((qemu_items, "QEMU"), (sim_items, "sim")):
        for item in items:
            result.accesses[side][item.group] += item.accesses
    for access in firmware_accesses:
        group = firmware_group(access)
        result.accesses["QEMU"][group] += 1
        result.explained.append(Difference(group, "firmware", "QEMU #%d %s of port 0x%X (QEMU only)" % (
            access.index, "write" if access.write else "read", access.port)))

    matcher = difflib.SequenceMatcher(None, [i.key for i in qemu_items], [i.key for i in sim_items],
                                      autojunk=False)
    for tag, q0, q1, s0, s1 in matcher.get_opcodes():
        if tag == "equal":
            for qemu, sim in zip(qemu_items[q0:q1], sim_items[s0:s1]):
                result.compared[qemu.group] += 1
                if (qemu.polls, qemu.earlier) == (sim.polls, sim.earlier):
                    result.same[qemu.group] += 1
                    continue
                text = "%s | %s" % (_side(qemu, "QEMU"), _side(sim, "sim"))
                if qemu.group == "UART" and qemu.key[1] == "LSR":
                    result.explained.append(Difference(qemu.group, "pacing", text))
                else:
                    result.unexplained.append(Difference(qemu.group, "polls", text))
                    result.stretches.append(["the same wait, another number of reads: " + text])
            continue
        # Anything that does not line up: every item of the stretch, both sides.
        stretch = [(i, "QEMU only: " + _side(i, "QEMU")) for i in qemu_items[q0:q1]]
        stretch += [(i, "sim only:  " + _side(i, "sim")) for i in sim_items[s0:s1]]
        for item, text in stretch:
            result.compared[item.group] += 1
            result.unexplained.append(Difference(item.group, tag, text))
        result.stretches.append([text for _, text in stretch])
    return result
