// A reference model of the error log ring, for tests: what an append and a
// drain make of a log, stated from the log's states (what each call takes
// as full, as empty, and which entries are unread) rather than as the
// step-by-step index updates. It works on a copy of the log, so a test
// compares the driver's log with the model's byte for byte.
#pragma once

#include <cstdint>

#include "ErrorLogProtocol.h"

namespace ring_model {

// The two tests are not mirror images: only EmptyFlag exactly 0 is full to
// an append and only EmptyFlag exactly 1 is empty to a drain, so a log with
// equal indices and any other EmptyFlag is neither.
bool AppendTakesAsFull(const ErrorLogBuffer &log);
bool DrainTakesAsEmpty(const ErrorLogBuffer &log);

// Entries a drain of `log` returns: 0 when it takes the log as empty, all
// 128 for other equal indices, otherwise those from ReadIndex up to just
// before WriteIndex.
uint32_t UnreadEntries(const ErrorLogBuffer &log);

// AddErrorLog of `record` on `log`. Returns whether the call installs
// ErrorLogFullMarker.
bool Append(ErrorLogBuffer &log, const ErrorLogRecord &record);

// AcquireErrorLog on `log` into `snapshot` (written whole).
void Drain(ErrorLogBuffer &log, ErrorLogSnapshot &snapshot);

}  // namespace ring_model
