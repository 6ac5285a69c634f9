/*
 * Reads back how the two 16550s are programmed and reports it, comparing the ports with each other
 * or COM1 with given values. Presence is judged separately, by whether the scratch register holds
 * what is written to it.
 */
#include "LegacyUarts.h"

#include "PortIo.h"
#include "Report.h"

namespace {

constexpr UINT16 kLineControl = 3;
constexpr UINT16 kScratch = 7;
constexpr UINT8 kDivisorLatchAccess = 0x80;

bool ScratchKeeps(UINT16 Base, UINT8 Value) {
  QtOut8((UINT16)(Base + kScratch), Value);
  return QtIn8((UINT16)(Base + kScratch)) == Value;
}

}  // namespace

// The divisor bytes take the place of the data and interrupt-enable registers while the top bit of
// line control is set. That bit must be restored before anything is printed, or characters for
// COM1 would land in its divisor.
UartSetting QtReadUart(UINT16 Base) {
  UINT8 LineControl = QtIn8((UINT16)(Base + kLineControl));
  QtOut8((UINT16)(Base + kLineControl), (UINT8)(LineControl | kDivisorLatchAccess));
  UINT16 Divisor = (UINT16)(QtIn8(Base) | (QtIn8((UINT16)(Base + 1)) << 8));
  QtOut8((UINT16)(Base + kLineControl), LineControl);
  return {Divisor, LineControl};
}

void QtCheckUartsAlike() {
  UartSetting Com1 = QtReadUart(kCom1Base);
  UartSetting Com2 = QtReadUart(kCom2Base);
  QtNote("com1-divisor", Com1.Divisor);
  QtNote("com1-line-control", Com1.LineControl);
  QtNote("com2-divisor", Com2.Divisor);
  QtNote("com2-line-control", Com2.LineControl);
  QtCheck("uarts-set-up-alike", Com1.Divisor == Com2.Divisor && Com1.LineControl == Com2.LineControl,
          "COM1 and COM2 have the same divisor and line control after the driver's set-up");
}

void QtCheckCom2Absent() {
  UINT8 Found = QtIn8((UINT16)(kCom2Base + kScratch));
  // The two patterns are complements, so each bit must hold both a 0 and a 1; a port that returns
  // a fixed value cannot match both.
  bool Present = ScratchKeeps(kCom2Base, 0x5A) && ScratchKeeps(kCom2Base, 0xA5);
  QtOut8((UINT16)(kCom2Base + kScratch), Found);
  QtNote("com2 line control register reads", QtIn8((UINT16)(kCom2Base + kLineControl)));
  QtCheck("com2-absent", !Present && QtIn8((UINT16)(kCom2Base + kLineControl)) == 0xFF,
          "no UART at 0x2F8: its scratch register keeps nothing and its registers read 0xFF");
  QtCheck("com1-present", ScratchKeeps(kCom1Base, 0x5A) && ScratchKeeps(kCom1Base, 0xA5),
          "the UART at 0x3F8 keeps what its scratch register is given");
}

void QtCheckCom1SetUp(UINT16 Divisor, UINT8 LineControl) {
  UartSetting Com1 = QtReadUart(kCom1Base);
  // Packs both settings into one number, so one line shows either mismatch: divisor 1 with line
  // control 0x03 is 0x103.
  QtCheckValue("com1-set-up", (UINT32)Com1.Divisor << 8 | Com1.LineControl, (UINT32)Divisor << 8 | LineControl,
               "COM1's divisor and line control after the driver's set-up, (divisor << 8) | LCR");
}
