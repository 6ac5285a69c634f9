// The serial console: two 16550 UARTs treated as one output.
#pragma once

#include "Base.h"

EFI_STATUS SerialPortInitialize(VOID);
UINTN SerialPortWrite(const UINT8 *Buffer, UINTN NumberOfBytes);
BOOLEAN SerialCanTransmit(UINTN Base);

// Whether this build enables the FIFOs and the UART at Base shows them off
// (IIR bits 7:6 clear). Every write asks this of the base UART before each
// chunk and stops when it holds. A build without FIFOs writes byte by byte, and
// its UART's IIR reads FIFOs off by design: then this is always FALSE.
BOOLEAN SerialFifosWantedButOff(UINTN Base);

UINT8 SerialRegisterRead(UINTN Base, UINTN Offset);
UINT8 SerialRegisterWrite(UINTN Base, UINTN Offset, UINT8 Value);

// The register base of the UART the settings name, 0 when none is usable.
UINTN GetSerialRegisterBase(VOID);
UINT32 ProgramSerialBar(UINTN BarAddress, UINT32 Value, UINT32 Mask);

// Platform hook that makes the UARTs present: the Super I/O.
EFI_STATUS SuperIoSerialEnable(VOID);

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
