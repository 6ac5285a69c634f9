// Base operations: memory, strings, arithmetic, CPU.
#pragma once

#include "Base.h"

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
UINTN AsciiStrLen(const CHAR8 *String);
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);

VOID AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
// Returns the previous interrupt flag and disables interrupts.
BOOLEAN SaveAndDisableInterrupts(VOID);
// Puts the interrupt flag back as SaveAndDisableInterrupts found it.
BOOLEAN SetInterruptState(BOOLEAN InterruptState);
VOID CpuBreakpoint(VOID);
