// The serial UART's register base: the fixed one, or that of a PCI UART
// behind the bridges the build lists.
#pragma once

#include "Base.h"

// The register base of the UART the settings name, 0 when none is usable.
UINTN GetSerialRegisterBase(VOID);
UINT32 ProgramSerialBar(UINTN BarAddress, UINT32 Value, UINT32 Mask);
