// The application's lines on COM1, which the harness reads back:
//   CHECK <name>: PASS|FAIL <what>[ (got 0x.., expected 0x..)]
//   NOTE <what>[ 0x<value>]
//   RESULT: PASS|FAIL <checks> checks, <failures> failed
// Every line the application writes starts with one of those words, so the
// harness can tell them from the driver's and the firmware's lines.
#pragma once

#include "Base.h"

extern "C" {
void QtCheck(const char *Name, int Passed, const char *What);
void QtCheckValue(const char *Name, UINT64 Got, UINT64 Expected, const char *What);
void QtNote(const char *What, UINT64 Value);
}
void QtNoteText(const char *What);

UINTN QtCheckCount();
UINTN QtFailureCount();
void QtResult();
