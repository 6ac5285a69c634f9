// The serial console: two 16550 UARTs treated as one output.
#pragma once

#include "Base.h"

EFI_STATUS SerialPortInitialize(VOID);
UINTN SerialPortWrite(const UINT8 *Buffer, UINTN NumberOfBytes);
BOOLEAN SerialCanTransmit(UINTN Base);

// The bound on every wait for a UART, in polls of one register read each.
//
// The slowest healthy case is a full 64-byte FIFO at 9600 baud: 64 bytes of
// 10 bits take 66.7 ms to leave. A poll is one port or MMIO read, which takes
// about 1 us on an LPC or emulated UART and no less than about 0.1 us on the
// fastest. 1,000,000 polls therefore last at least 100 ms (1.5 times the
// slowest drain) and typically 1 s (15 times): a healthy UART always finishes
// inside the bound, and a UART that never drains or never raises its modem
// lines costs the boot at most about a second per call.
#define SERIAL_WAIT_POLLS 1000000U
