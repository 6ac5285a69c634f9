// The ACPI I/O decode: the ACPI timer library's constructor turns on the
// decode of the ACPI I/O space in the function that owns it, when the build
// names the register.
#include "AcpiIoDecode.h"

#include "AssertReportNames.h"
#include "Debug.h"
#include "Pci.h"
#include "Settings.h"

// The file and the lines the checks report: those of the ACPI timer library
// whose constructor this is (AssertReportNames.h).
#define ACPI_TIMER_REPORTED_FILE "AcpiTimer.cpp"
#define ACPI_IO_BAR_OFFSET_CHECK_LINE 20
#define ACPI_IO_PORT_BASE_CHECK_LINE 21
#define ACPI_IO_DEVICE_CHECK_LINE 25
#define ACPI_IO_FUNCTION_CHECK_LINE 26
#define ACPI_IO_ENABLE_OFFSET_CHECK_LINE 27

static UINTN AcpiIoFunctionAddress(UINT16 Register) {
  return PCI_LIB_ADDRESS(SettingOf(AcpiIoPciBusNumber), SettingOf(PcdAcpiIoPciDeviceNumber),
                         SettingOf(PcdAcpiIoPciFunctionNumber), Register);
}

EFI_STATUS AcpiTimerConstructor(VOID) {
  ASSERT_AT(ACPI_TIMER_REPORTED_FILE, ACPI_IO_BAR_OFFSET_CHECK_LINE,
            _gPcd_FixedAtBuild_PcdAcpiIoPciBarRegisterOffset != 0xFFFF);
  ASSERT_AT(ACPI_TIMER_REPORTED_FILE, ACPI_IO_PORT_BASE_CHECK_LINE,
            _gPcd_FixedAtBuild_PcdAcpiIoPortBaseAddress != 0xFFFF);
  if (SettingOf(PcdAcpiIoPciBarRegisterOffset) == 0) {
    return EFI_SUCCESS;
  }
  ASSERT_AT(ACPI_TIMER_REPORTED_FILE, ACPI_IO_DEVICE_CHECK_LINE, _gPcd_FixedAtBuild_PcdAcpiIoPciDeviceNumber != 0xFF);
  ASSERT_AT(ACPI_TIMER_REPORTED_FILE, ACPI_IO_FUNCTION_CHECK_LINE,
            _gPcd_FixedAtBuild_PcdAcpiIoPciFunctionNumber != 0xFF);
  ASSERT_AT(ACPI_TIMER_REPORTED_FILE, ACPI_IO_ENABLE_OFFSET_CHECK_LINE,
            _gPcd_FixedAtBuild_PcdAcpiIoPciEnableRegisterOffset != 0xFFFF);

  UINTN EnableRegister = AcpiIoFunctionAddress(SettingOf(PcdAcpiIoPciEnableRegisterOffset));
  UINT8 EnableMask = SettingOf(AcpiIoBarEnableMask);
  if ((PciRead8(EnableRegister) & EnableMask) == EnableMask) {
    return EFI_SUCCESS;
  }
  PciWrite16(AcpiIoFunctionAddress(SettingOf(PcdAcpiIoPciBarRegisterOffset)), SettingOf(PcdAcpiIoPortBaseAddress));
  PciOr8(EnableRegister, EnableMask);
  return EFI_SUCCESS;
}
