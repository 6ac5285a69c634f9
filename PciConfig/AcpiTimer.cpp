// The ACPI timer library's constructor: turns on the decode of the ACPI I/O
// space in the function that owns it, when the build names the register.
#include "Debug.h"
#include "Pci.h"
#include "Settings.h"

// The checks report the stored constants by these names.
#define _gPcd_FixedAtBuild_PcdAcpiIoPciBarRegisterOffset SettingOf(PcdAcpiIoPciBarRegisterOffset)
#define _gPcd_FixedAtBuild_PcdAcpiIoPortBaseAddress SettingOf(PcdAcpiIoPortBaseAddress)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciDeviceNumber SettingOf(PcdAcpiIoPciDeviceNumber)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciFunctionNumber SettingOf(PcdAcpiIoPciFunctionNumber)
#define _gPcd_FixedAtBuild_PcdAcpiIoPciEnableRegisterOffset SettingOf(PcdAcpiIoPciEnableRegisterOffset)

static UINTN AcpiIoFunctionAddress(UINT16 Register) {
  return PCI_LIB_ADDRESS(SettingOf(AcpiIoPciBusNumber), SettingOf(PcdAcpiIoPciDeviceNumber),
                         SettingOf(PcdAcpiIoPciFunctionNumber), Register);
}

EFI_STATUS AcpiTimerConstructor(VOID) {
  ASSERT(_gPcd_FixedAtBuild_PcdAcpiIoPciBarRegisterOffset != 0xFFFF);
  ASSERT(_gPcd_FixedAtBuild_PcdAcpiIoPortBaseAddress != 0xFFFF);
  if (SettingOf(PcdAcpiIoPciBarRegisterOffset) == 0) {
    return EFI_SUCCESS;
  }
  ASSERT(_gPcd_FixedAtBuild_PcdAcpiIoPciDeviceNumber != 0xFF);
  ASSERT(_gPcd_FixedAtBuild_PcdAcpiIoPciFunctionNumber != 0xFF);
  ASSERT(_gPcd_FixedAtBuild_PcdAcpiIoPciEnableRegisterOffset != 0xFFFF);

  UINTN EnableRegister = AcpiIoFunctionAddress(SettingOf(PcdAcpiIoPciEnableRegisterOffset));
  UINT8 EnableMask = SettingOf(AcpiIoBarEnableMask);
  if ((PciRead8(EnableRegister) & EnableMask) == EnableMask) {
    return EFI_SUCCESS;
  }
  PciWrite16(AcpiIoFunctionAddress(SettingOf(PcdAcpiIoPciBarRegisterOffset)), SettingOf(PcdAcpiIoPortBaseAddress));
  PciOr8(EnableRegister, EnableMask);
  return EFI_SUCCESS;
}
