#include "SerialFifoStatus.h"

#include "SerialConsole/Uart16550.h"
#include "SerialRegisterAccess.h"
#include "Settings.h"

BOOLEAN SerialFifosWantedButOff(UINTN Base) {
  if ((SettingOf(SerialFifoControl) & Fcr::FifoEnable) == 0) {
    return FALSE;
  }
  return (BOOLEAN)((SerialRegisterRead(Base, UartRegister::InterruptId) & Iir::FifoStatus) == 0);
}
