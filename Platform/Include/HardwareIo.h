// Port and memory-mapped I/O. A write returns the value written.
#pragma once

#include "Base.h"

UINT8 IoRead8(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoRead16(UINTN Port);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoRead32(UINTN Port);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
