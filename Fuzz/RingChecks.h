// The comparisons of fuzz_error_log: the driver's log and snapshots against
// the ring's reference model (Tests/Reference/RingModel.h), which is kept in
// the binding layout itself, so that comparing a log with it is a comparison
// of bytes, reserved fields included.
#pragma once

#include <cstdint>

#include "ErrorLogProtocol.h"

namespace fuzz {

// Each fails its named check (ring-header, ring-slots, ring-snapshot) when
// the driver's side differs from the reference's.
void CheckHeader(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation);
void CheckSlot(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint16_t slot, uint64_t operation);
void CheckLog(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation);
void CheckSnapshot(const ErrorLogSnapshot &snapshot, const ErrorLogSnapshot &expected, uint64_t operation);

}  // namespace fuzz
