#include "PciConfigIo.h"

#include "PortIo.h"

namespace {

constexpr UINT16 kAddressPort = 0xCF8;
constexpr UINT16 kDataPort = 0xCFC;
constexpr UINT32 kEnable = 0x80000000u;

// Latches the dword that holds Register; the data port then answers at the
// register's byte lane, 0xCFC + (Register & 3).
UINT16 Select(QtPciFunction At, UINT8 Register) {
  QtOut32(kAddressPort, kEnable | (UINT32)At.Bus << 16 | (UINT32)(At.Device & 0x1F) << 11 |
                            (UINT32)(At.Function & 7) << 8 | (Register & 0xFCu));
  return (UINT16)(kDataPort + (Register & 3));
}

}  // namespace

UINT8 QtPciRead8(QtPciFunction At, UINT8 Register) { return QtIn8(Select(At, Register)); }

UINT16 QtPciRead16(QtPciFunction At, UINT8 Register) { return QtIn16(Select(At, Register)); }

UINT32 QtPciRead32(QtPciFunction At, UINT8 Register) { return QtIn32(Select(At, Register)); }

void QtPciWrite16(QtPciFunction At, UINT8 Register, UINT16 Value) { QtOut16(Select(At, Register), Value); }
