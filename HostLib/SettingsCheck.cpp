#include "HostLib/SettingsCheck.h"

#include "Platform/Include/SettingsRules.h"
#include "HostLib/Numbers.h"

namespace errlogsim {

namespace {

std::string PciListMessage(const BuildSettings &settings, const PciListCheck &check) {
  const UINT8 *bytes = &settings.SerialPciDeviceList.Bytes[check.Entry * SERIAL_PCI_ENTRY_SIZE];
  const unsigned pmOffset = unsigned(bytes[2] | (bytes[3] << 8));
  const std::string entry = "entry " + std::to_string(check.Entry) + " (bytes " +
                            std::to_string(check.Entry * SERIAL_PCI_ENTRY_SIZE) + "-" +
                            std::to_string(check.Entry * SERIAL_PCI_ENTRY_SIZE + 3) + "): ";
  switch (check.Fault) {
    case PciListFault::DeviceTooLarge:
      return entry + "Device " + Hex(bytes[0]) + " does not fit in 5 bits (0xFF ends the list)";
    case PciListFault::FunctionTooLarge:
      return entry + "Function " + Hex(bytes[1]) + " does not fit in 3 bits";
    case PciListFault::PmOffsetOdd:
      return entry + "PmControlOffset " + Hex(pmOffset) + " is odd; its 16-bit configuration access needs it even";
    case PciListFault::PmOffsetTooLarge:
      return entry + "PmControlOffset " + Hex(pmOffset) + " is not below 0x100";
    case PciListFault::None:
      break;
  }
  return {};
}

}  // namespace

std::optional<SettingsProblem> FindUnusableSettings(const BuildSettings &settings) {
  if (SerialChunkSize(settings.SerialFifoControl, settings.SerialExtendedTxFifoSize) == 0) {
    return SettingsProblem{"SerialExtendedTxFifoSize",
                           "0 while SerialFifoControl " + Hex(settings.SerialFifoControl) +
                               " turns on the 64-byte FIFO: every write would send chunks of 0 bytes, for ever",
                           {"SerialExtendedTxFifoSize", "SerialFifoControl"}};
  }
  if (PciListCheck check = CheckSerialPciDeviceList(settings.SerialPciDeviceList); check.Fault != PciListFault::None) {
    return SettingsProblem{"SerialPciDeviceList", PciListMessage(settings, check), {"SerialPciDeviceList"}};
  }
  if (!AsciiLimitUsable(settings.PcdMaximumAsciiStringLength)) {
    return SettingsProblem{"PcdMaximumAsciiStringLength",
                           std::to_string(settings.PcdMaximumAsciiStringLength) + " is below " +
                               std::to_string(SETTING_ASCII_LIMIT_LOWEST) +
                               ": a failed check's own report would be longer and fail the check again, without end "
                               "(0: no limit)",
                           {"PcdMaximumAsciiStringLength"}};
  }
  return std::nullopt;
}

}  // namespace errlogsim
