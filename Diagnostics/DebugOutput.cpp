// Debug messages and assertion reports, sent to both UARTs.
#include "Debug.h"

#include "Arch.h"
#include "BaseOperations.h"
#include "DebugPrintLevel.h"
#include "FormatPrint.h"
#include "HardwareIo.h"
#include "SerialConsole/SerialPort.h"
#include "Settings.h"

// Each message is formatted into a buffer of its own call: at most 255
// characters and the NUL.
#define MAX_DEBUG_MESSAGE_LENGTH 256

// The line the format check reports (AssertReportNames.h).
#define DEBUG_PRINT_FORMAT_CHECK_LINE 29

// Formats and writes a message the level lets through, deciding the level
// first if need be. Out of line (below): a message the level leaves out
// then costs DebugPrint no call and no frame for the buffer.
static __attribute__((noinline)) VOID WriteEnabledMessage(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker);

// A message the level leaves out returns at once when the level is decided
// already, as it is once the driver has started: no call, no frame for the
// buffer. Anything else is WriteEnabledMessage's.
VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  ASSERT_NOT_NULL_AT(__FILE_NAME__, DEBUG_PRINT_FORMAT_CHECK_LINE, Format);
  if (Format == nullptr) {
    return;
  }
  if (DebugPrintLevelDecided() && (ErrorLevel & (UINT64)DebugPrintLevel) == 0) {
    return;
  }

  VA_LIST Marker;
  VA_START(Marker, Format);
  WriteEnabledMessage(ErrorLevel, Format, Marker);
  VA_END(Marker);
}

static VOID WriteEnabledMessage(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST Marker) {
  if ((ErrorLevel & (UINT64)GetDebugPrintLevel()) == 0) {
    return;
  }
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  SerialPortWrite((const UINT8 *)Buffer, AsciiStrLen(Buffer));
}

BOOLEAN DebugAssertEnabled(VOID) {
  return (BOOLEAN)((SettingOf(DebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

BOOLEAN DebugPrintEnabled(VOID) {
  return (BOOLEAN)((SettingOf(DebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (BOOLEAN)((ErrorLevel & (UINT64)SettingOf(FixedDebugPrintLevel)) != 0);
}

// Set while an assertion report is being written. The report goes out
// through the serial console, whose search for a PCI UART makes checked
// configuration accesses: a check failing there would report through the
// same search again, without end. A report raised while one is being written
// is therefore not written; its breakpoint or dead loop still happens.
MODULE_GLOBAL static BOOLEAN mAssertReportInProgress = FALSE;

VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  if (!mAssertReportInProgress) {
    mAssertReportInProgress = TRUE;
    CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];
    AsciiSPrint(Buffer, sizeof(Buffer), "ASSERT %a(%d): %a\n", FileName, LineNumber, Description);
    SerialPortWrite((const UINT8 *)Buffer, AsciiStrLen(Buffer));
    mAssertReportInProgress = FALSE;
  }

  if ((SettingOf(DebugPropertyMask) & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((SettingOf(DebugPropertyMask) & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    DebugDeadLoop();
  }
}

VOID DebugDeadLoop(VOID) {
  IoWrite32(DEBUG_DEAD_LOOP_PORT, DEBUG_DEAD_LOOP_ENTRY_CODE);
  // Only a debugger ends this loop, by writing the variable.
  volatile UINT64 Index = 0;
  ArchDeadLoopEntered(&Index);
  while (Index == 0) {
  }
  IoWrite32(DEBUG_DEAD_LOOP_PORT, DEBUG_DEAD_LOOP_EXIT_CODE);
}

EFI_STATUS DebugOutputConstructor(VOID) { return SerialPortInitialize(); }
