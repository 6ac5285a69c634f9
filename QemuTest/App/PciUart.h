// The PCI UART scenarios' machines: a PCI-to-PCI bridge on bus 0 and QEMU's
// pci-serial 16550 behind it (run-qemu-test.py adds both), the path the
// scenario's board lists in SerialPciDeviceList. pci-uart: QEMU's
// pci-bridge at 00:05.0 on the pc machine, the UART at 01:01.0;
// q35-pci-uart: QEMU's pcie-root-port at 00:1C.0 on q35, the UART at
// 01:00.0. The application looks at the driver's work there from outside, in
// configuration space and at the UART's registers.
#pragma once

#include "Base.h"
#include "PciConfigIo.h"

struct PciUartPath {
  QtPciFunction Bridge;
  QtPciFunction Uart;
  const char *AsListed;  // what pci-uart-as-listed checks, in words
};

// What the firmware left, read before the driver starts.
struct PciUartFound {
  bool AsListed;  // both functions where the list says, the UART's BAR 0 an I/O BAR with an address
  UINT16 BridgeCommand;
  UINT16 UartCommand;
  UINT32 UartBar;
};

// Checks that the machine is as the board's list says and notes what the
// firmware left: both Command registers, the bridge's bus numbers, I/O
// window and capabilities, the BAR, the UART's FIFO state. Then takes I/O
// decode away in both Command registers and turns the UART's FIFOs off, as
// QEMU's model comes out of reset, so that the driver must give each back.
PciUartFound QtPreparePciUart(const PciUartPath &Path);

// After the driver's start: both Command registers as the firmware left
// them (I/O decode on again, no other bit changed), the BAR as it was (it had
// an address), the UART's FIFOs on.
void QtCheckPciUart(const PciUartPath &Path, const PciUartFound &Firmware);
