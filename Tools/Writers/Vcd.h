// A run as a logic analyzer on the board would see it, in IEEE 1364 Value
// Change Dump form (timescale 1 ns): each UART's transmit line, the
// processor's interrupt flag, and a strobe per device that pulses for one
// nanosecond at the start of each access to it. A run of identical
// accesses back to back (a poll loop: a wait on a stuck UART is a million
// of them) is one pulse, from its first access to 1 ns past the start of
// its last, and the header's comment gives its count; `eachAccess` pulses
// for every access instead.
#pragma once

#include <ostream>

#include "Sim/Recorder/RunEvents.h"

namespace errlogsim {

// Signal names: "<uart>_tx", "cpu_if", "<device>_access" ("unclaimed_access"
// for ports nobody answered), each device name with every character other
// than a letter, a digit or '_' made '_'.
void WriteVcd(const sim::EventLog &log, bool eachAccess, std::ostream &out);

}  // namespace errlogsim
