// UART register access: the base plus the register number times the stride,
// through ports or memory as the build says.
#pragma once

#include "Base.h"

UINT8 SerialRegisterRead(UINTN Base, UINTN Offset);
UINT8 SerialRegisterWrite(UINTN Base, UINTN Offset, UINT8 Value);
