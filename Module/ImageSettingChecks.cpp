// The image's own setting values held to the rules of SettingsRules.h at
// compile time, so that a board the driver cannot run with does not build.
// Only the image compiles this file: the host build's values are set by a
// board file or a scenario, which the tools check where they read them.
#include "SerialConsole/Uart16550.h"
#include "Settings.h"
#include "SettingsRules.h"

static_assert(SerialChunkSize(BuildSetting::SerialFifoControl, BuildSetting::SerialExtendedTxFifoSize) != 0,
              "SerialExtendedTxFifoSize is 0 while SerialFifoControl enables the 64-byte FIFO: every write would "
              "loop for ever");
static_assert(Fcr::FifoEnable == SETTING_FCR_FIFO_ENABLE && Fcr::Fifo64Byte == SETTING_FCR_FIFO_64_BYTE);

static_assert(CheckSerialPciDeviceList(BuildSetting::SerialPciDeviceList).Fault == PciListFault::None,
              "SerialPciDeviceList: an entry's Device or Function does not fit its bits, or its PmControlOffset is "
              "odd or not below 0x100");

static_assert(AsciiLimitUsable(BuildSetting::PcdMaximumAsciiStringLength),
              "PcdMaximumAsciiStringLength below 128: a failed check's own report would fail the check again");
