// The reference ring of fuzz_error_log and the comparisons of the driver's
// log and snapshots with it. The reference follows the ring's rules as
// written down for the team, not the driver's code, and never calls into the
// driver. It is kept in the binding layout itself, so that comparing a log
// with it is a comparison of bytes, reserved fields included.
//
// The fuzz build leaves this file out of coverage instrumentation (see
// Fuzz/coverage-ignorelist.txt): its branches mirror the driver's and would
// only slow every append down.
#pragma once

#include <cstdint>

#include "ErrorLogProtocol.h"

namespace fuzz {

struct ReferenceRing {
  ErrorLogBuffer log;

  // Returns the slot the append wrote.
  uint16_t Append(const ErrorLogRecord &record);
  // The snapshot a drain returns: the entries oldest first, zero after them.
  void Drain(ErrorLogSnapshot &snapshot);
};

// Each fails its named check (ring-header, ring-slots, ring-snapshot) when
// the driver's side differs from the reference's.
void CheckHeader(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation);
void CheckSlot(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint16_t slot, uint64_t operation);
void CheckLog(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation);
void CheckSnapshot(const ErrorLogSnapshot &snapshot, const ErrorLogSnapshot &expected, uint64_t operation);

}  // namespace fuzz
