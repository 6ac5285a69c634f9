// 16550 UART registers and bits, as the data sheet names them. Offsets are
// register numbers; the address is the base plus offset times the stride.
#pragma once

#include "Base.h"

namespace UartRegister {
constexpr UINTN ReceiveBuffer = 0;    // read
constexpr UINTN TransmitHolding = 0;  // write
constexpr UINTN DivisorLatchLow = 0;  // with Lcr::DivisorLatchAccess
constexpr UINTN InterruptEnable = 1;
constexpr UINTN DivisorLatchHigh = 1;  // with Lcr::DivisorLatchAccess
constexpr UINTN InterruptId = 2;       // read
constexpr UINTN FifoControl = 2;       // write
constexpr UINTN LineControl = 3;
constexpr UINTN ModemControl = 4;
constexpr UINTN LineStatus = 5;
constexpr UINTN ModemStatus = 6;
}  // namespace UartRegister

namespace Lcr {
constexpr UINT8 DivisorLatchAccess = 0x80;
constexpr UINT8 FormatBits = 0x3F;  // word length, stop bits, parity, break
}  // namespace Lcr

namespace Lsr {
constexpr UINT8 TransmitHoldingEmpty = 0x20;
constexpr UINT8 TransmitterEmpty = 0x40;
}  // namespace Lsr

namespace Msr {
constexpr UINT8 ClearToSend = 0x10;
constexpr UINT8 DataSetReady = 0x20;
}  // namespace Msr

namespace Fcr {
constexpr UINT8 FifoEnable = 0x01;
constexpr UINT8 Fifo64Byte = 0x20;
// The only FCR bits set-up writes: the FIFO reset bits are never set.
constexpr UINT8 WrittenBits = FifoEnable | Fifo64Byte;
}  // namespace Fcr

namespace Iir {
constexpr UINT8 FifoStatus = 0xC0;  // both clear: FIFOs disabled
}  // namespace Iir

// The two UARTs of the console, always in this order.
constexpr UINTN SerialUartBases[] = {0x3F8, 0x2F8};
constexpr UINTN SerialUartCount = sizeof(SerialUartBases) / sizeof(SerialUartBases[0]);

// The divisor is this constant over the baud rate.
constexpr UINT32 SerialDivisorDividend = 115200;
