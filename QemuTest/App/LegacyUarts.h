// The two UARTs the driver programs and writes, at 0x3F8 and 0x2F8, as the
// application reads them back.
#pragma once

#include "Base.h"

constexpr UINT16 kCom1Base = 0x3F8;
constexpr UINT16 kCom2Base = 0x2F8;

// Divisor latch and line control of the 16550 at Base; the line control
// register is left as found.
struct UartSetting {
  UINT16 Divisor;
  UINT8 LineControl;
};
UartSetting QtReadUart(UINT16 Base);

// handover: COM1 and COM2 have the same divisor and line control after the
// driver's set-up.
void QtCheckUartsAlike();

// no-com2: nothing answers at 0x2F8 (a UART's scratch register keeps what is
// written to it; an absent one reads 0xFF); after the driver, COM1 holds the
// format and divisor the driver sets.
void QtCheckCom2Absent();
void QtCheckCom1SetUp(UINT16 Divisor, UINT8 LineControl);
