#include "SerialRegisterAccess.h"

#include "HardwareIo.h"
#include "Settings.h"

static UINTN SerialRegisterAddress(UINTN Base, UINTN Offset) {
  // With a stride of 4, LineStatus (5) at base 0x3F8 is 0x40C.
  return Base + Offset * (UINT64)SettingOf(SerialRegisterStride);
}

UINT8 SerialRegisterRead(UINTN Base, UINTN Offset) {
  UINTN Address = SerialRegisterAddress(Base, Offset);
  if (SettingOf(SerialUseMmio)) {
    return MmioRead8(Address);
  }
  return IoRead8(Address);
}

UINT8 SerialRegisterWrite(UINTN Base, UINTN Offset, UINT8 Value) {
  UINTN Address = SerialRegisterAddress(Base, Offset);
  if (SettingOf(SerialUseMmio)) {
    return MmioWrite8(Address, Value);
  }
  return IoWrite8(Address, Value);
}
