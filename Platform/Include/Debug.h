// Debug messages and assertion reports, and the call-site patterns that
// decide at build time whether a message or a check exists at all.
#pragma once

#include "Base.h"
#include "Settings.h"

#define DEBUG_ERROR 0x80000000U

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED 0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED 0x02
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED 0x20

// Port and codes that announce the assertion dead loop: "Loop" and "LEnd".
#define DEBUG_DEAD_LOOP_PORT 0xE8
#define DEBUG_DEAD_LOOP_ENTRY_CODE 0x4C6F6F70U
#define DEBUG_DEAD_LOOP_EXIT_CODE 0x4C456E64U

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);
VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
VOID DebugDeadLoop(VOID);

BOOLEAN DebugAssertEnabled(VOID);
BOOLEAN DebugPrintEnabled(VOID);
BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel);

// The debug library's constructor: sets up the serial console.
EFI_STATUS DebugOutputConstructor(VOID);

// A debug message at Level: its arguments are evaluated only when it passes
// the two build-time tests.
#define DEBUG(Level, ...)                                       \
  do {                                                          \
    if (DebugPrintEnabled() && DebugPrintLevelEnabled(Level)) { \
      DebugPrint((Level), __VA_ARGS__);                         \
    }                                                           \
  } while (FALSE)

// A consistency check on Condition, reported as Text with a given file and
// line. The condition is evaluated only when assertion checks are enabled.
#define ASSERT_REPORT(FileName, LineNumber, Condition, Text) \
  do {                                                       \
    if (DebugAssertEnabled()) {                              \
      if (!(Condition)) {                                    \
        DebugAssert((FileName), (LineNumber), (Text));       \
      }                                                      \
    }                                                        \
  } while (FALSE)

// The check's text is the condition as written at the check, before any
// macro in it is expanded: stringized here, since an argument handed on to
// another macro arrives there expanded.
#define ASSERT(Expression) ASSERT_REPORT(__FILE_NAME__, __LINE__, Expression, #Expression)

// A pointer check, reported with the null pointer spelled as the C
// definition of NULL: "Pointer != ((void *) 0)".
#define ASSERT_NOT_NULL(Pointer) \
  ASSERT_REPORT(__FILE_NAME__, __LINE__, (Pointer) != nullptr, #Pointer " != ((void *) 0)")

// The same checks reported with a file and a line given at the check
// (AssertReportNames.h says when), their texts stringized here likewise.
#define ASSERT_AT(FileName, LineNumber, Expression) ASSERT_REPORT(FileName, LineNumber, Expression, #Expression)
#define ASSERT_NOT_NULL_AT(FileName, LineNumber, Pointer) \
  ASSERT_REPORT(FileName, LineNumber, (Pointer) != nullptr, #Pointer " != ((void *) 0)")

// The failed-status check: a failing status is printed by name and then
// reported as "!EFI_ERROR (Status)".
#define ASSERT_EFI_ERROR_AT(FileName, LineNumber, StatusParameter)                \
  do {                                                                            \
    if (DebugAssertEnabled()) {                                                   \
      EFI_STATUS CheckedStatus_ = (StatusParameter);                              \
      if (EFI_ERROR(CheckedStatus_)) {                                            \
        DEBUG(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", CheckedStatus_); \
        DebugAssert((FileName), (LineNumber), "!EFI_ERROR (Status)");             \
      }                                                                           \
    }                                                                             \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter) ASSERT_EFI_ERROR_AT(__FILE_NAME__, __LINE__, StatusParameter)
