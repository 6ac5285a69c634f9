// PCI configuration space as the test application reads it itself, through
// 0xCF8/0xCFC, apart from the driver's own access.
#pragma once

#include "Base.h"

struct QtPciFunction {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};

UINT8 QtPciRead8(QtPciFunction At, UINT8 Register);
UINT16 QtPciRead16(QtPciFunction At, UINT8 Register);
UINT32 QtPciRead32(QtPciFunction At, UINT8 Register);
void QtPciWrite16(QtPciFunction At, UINT8 Register, UINT16 Value);
