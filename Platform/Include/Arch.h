// The one seam between the driver and the machine. Everything that touches
// the processor goes through these functions: the image links the x86
// backend (Platform/X86/ArchX86.cpp), the host build a backend that forwards
// each access to the simulated machine.
#pragma once

#include "Base.h"

UINT8 ArchIoRead8(UINT16 Port);
UINT16 ArchIoRead16(UINT16 Port);
UINT32 ArchIoRead32(UINT16 Port);
void ArchIoWrite8(UINT16 Port, UINT8 Value);
void ArchIoWrite16(UINT16 Port, UINT16 Value);
void ArchIoWrite32(UINT16 Port, UINT32 Value);

UINT8 ArchMmioRead8(UINTN Address);
void ArchMmioWrite8(UINTN Address, UINT8 Value);

void ArchCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// TRUE when the interrupt flag is set.
BOOLEAN ArchGetInterruptState(void);
void ArchDisableInterrupts(void);
void ArchEnableInterrupts(void);

void ArchBreakpoint(void);

// Called once with the address of a dead loop's variable before the loop
// starts. On hardware it does nothing: a debugger finds the variable itself.
// The host backend hands the address to whoever plays the debugger.
void ArchDeadLoopEntered(volatile UINT64 *Variable);
