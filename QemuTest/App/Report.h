// The application's lines on COM1, which the harness reads back:
//   CHECK <name>: PASS|FAIL <what>[ (got V, expected V)]
//   NOTE <what>[ V]
// V is 0x<hex> for an address, a register value, a mask or a status, and
// decimal for a count, a size or an index.
//   RESULT: PASS|FAIL <checks> checks, <failures> failed
// Every line the application writes starts with one of those words, so the
// harness can tell them from the driver's and the firmware's lines.
#pragma once

#include "Base.h"

extern "C" {
void QtCheck(const char *Name, int Passed, const char *What);
void QtCheckValue(const char *Name, UINT64 Got, UINT64 Expected, const char *What);
void QtCheckCountValue(const char *Name, UINT64 Got, UINT64 Expected, const char *What);
void QtNote(const char *What, UINT64 Value);
void QtNoteCount(const char *What, UINT64 Value);
}
void QtNoteText(const char *What);

UINTN QtCheckCount();
UINTN QtFailureCount();
void QtResult();
