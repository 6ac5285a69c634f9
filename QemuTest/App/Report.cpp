/*
 * Formats the report lines and sends them to COM1 by polling, without buffers beyond one number's
 * digits. Every check passes through one routine that counts it, so the totals behind the verdict
 * agree with the lines printed. Hex and decimal forms share their bodies and differ only in the
 * number printer handed in.
 */
#include "Report.h"

#include "PortIo.h"

namespace {

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = 5;
constexpr UINT8 kTransmitHoldingEmpty = 0x20;

UINTN gChecks = 0;
UINTN gFailures = 0;

void PutChar(char Character) {
  // Bounded: a UART left in a state that never drains must not hang the run;
  // the harness then sees the line missing instead.
  for (UINT32 Spin = 0; Spin < 1000000 && (QtIn8(kCom1 + kLineStatus) & kTransmitHoldingEmpty) == 0; ++Spin) {
  }
  QtOut8(kCom1, (UINT8)Character);
}

void PutString(const char *Text) {
  for (; *Text != '\0'; ++Text) {
    PutChar(*Text);
  }
}

void PutHex(UINT64 Value) {
  PutString("0x");
  int Shift = 60;
  // Skips leading zeros but stops at the last digit, so 0 prints as 0x0; 0x1F0 starts at shift 8
  // and prints 0x1f0.
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    PutChar("0123456789abcdef"[(Value >> Shift) & 0xF]);
  }
}

void PutDecimal(UINT64 Value) {
  // A 64-bit value has at most 20 decimal digits. They are produced lowest first and printed from
  // the back: 407 is stored as 7, 0, 4.
  char Digits[21];
  int Count = 0;
  do {
    Digits[Count++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    PutChar(Digits[--Count]);
  }
}

// Leaves the line open, so the caller can append values and must end it.
void CheckHead(const char *Name, int Passed, const char *What) {
  ++gChecks;
  if (!Passed) {
    ++gFailures;
  }
  PutString("CHECK ");
  PutString(Name);
  PutString(Passed ? ": PASS " : ": FAIL ");
  PutString(What);
}

void CheckValueIn(void (*Put)(UINT64), const char *Name, UINT64 Got, UINT64 Expected, const char *What) {
  CheckHead(Name, Got == Expected, What);
  PutString(" (got ");
  Put(Got);
  PutString(", expected ");
  Put(Expected);
  PutString(")\r\n");
}

void NoteIn(void (*Put)(UINT64), const char *What, UINT64 Value) {
  PutString("NOTE ");
  PutString(What);
  PutString(" ");
  Put(Value);
  PutString("\r\n");
}

}  // namespace

// C linkage, because the client checks call this through a ClientShim pointer; the signature has
// to match that member.
extern "C" void QtCheck(const char *Name, int Passed, const char *What) {
  CheckHead(Name, Passed, What);
  PutString("\r\n");
}

extern "C" void QtCheckValue(const char *Name, UINT64 Got, UINT64 Expected, const char *What) {
  CheckValueIn(PutHex, Name, Got, Expected, What);
}

extern "C" void QtCheckCountValue(const char *Name, UINT64 Got, UINT64 Expected, const char *What) {
  CheckValueIn(PutDecimal, Name, Got, Expected, What);
}

extern "C" void QtNote(const char *What, UINT64 Value) { NoteIn(PutHex, What, Value); }

extern "C" void QtNoteCount(const char *What, UINT64 Value) { NoteIn(PutDecimal, What, Value); }

void QtNoteText(const char *What) {
  PutString("NOTE ");
  PutString(What);
  PutString("\r\n");
}

UINTN QtCheckCount() { return gChecks; }
UINTN QtFailureCount() { return gFailures; }

void QtResult() {
  // A run without a single check counts as a failure, not as a pass with nothing wrong.
  PutString(gFailures == 0 && gChecks != 0 ? "RESULT: PASS " : "RESULT: FAIL ");
  PutDecimal(gChecks);
  PutString(" checks, ");
  PutDecimal(gFailures);
  PutString(" failed\r\n");
}
