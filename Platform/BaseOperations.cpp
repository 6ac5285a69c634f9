#include "BaseOperations.h"

#include "Arch.h"
#include "AssertReportNames.h"
#include "Debug.h"
#include "Settings.h"

// The lines the checks report (AssertReportNames.h).
#define ASCII_STRING_LENGTH_CHECK_LINE 47
#define DIVISOR_CHECK_LINE 55

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  UINT64 Low1, High1, Low2, High2;
  // GUIDs are only 32-bit aligned: copy the halves out rather than load them.
  __builtin_memcpy(&Low1, Guid1, sizeof(Low1));
  __builtin_memcpy(&High1, (const UINT8 *)Guid1 + 8, sizeof(High1));
  __builtin_memcpy(&Low2, Guid2, sizeof(Low2));
  __builtin_memcpy(&High2, (const UINT8 *)Guid2 + 8, sizeof(High2));
  return (BOOLEAN)(Low1 == Low2 && High1 == High2);
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Byte = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Byte[Index] = Value;
  }
  return Buffer;
}

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

UINTN AsciiStrLen(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != '\0') {
    if (SettingOf(PcdMaximumAsciiStringLength) != 0) {
      ASSERT_AT(__FILE_NAME__, ASCII_STRING_LENGTH_CHECK_LINE, Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength);
    }
    Length++;
  }
  return Length;
}

UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  ASSERT_AT(__FILE_NAME__, DIVISOR_CHECK_LINE, Divisor != 0);
  if (Divisor == 0) {
    // The check above has reported it; a zero divisor would fault the CPU.
    if (Remainder != nullptr) {
      *Remainder = 0;
    }
    return 0;
  }
  if (Remainder != nullptr) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

// Locals take all four registers, so a caller may pass null for those it does not need.
VOID AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  ArchCpuid(Index, &A, &B, &C, &D);
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
}

BOOLEAN SaveAndDisableInterrupts(VOID) {
  // Read before disabling, or the earlier state would be lost. In nested pairs the inner one gets
  // FALSE and so leaves interrupts off.
  BOOLEAN InterruptState = ArchGetInterruptState();
  ArchDisableInterrupts();
  return InterruptState;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    ArchEnableInterrupts();
  } else {
    ArchDisableInterrupts();
  }
  return InterruptState;
}

VOID CpuBreakpoint(VOID) { ArchBreakpoint(); }
