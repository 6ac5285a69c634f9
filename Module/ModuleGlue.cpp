// The module's library constructor and destructor lists, in the order the
// libraries depend on each other. A failing status is reported and never
// stops the sequence.
#include "Module.h"

#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "HobList.h"
#include "PciConfig/AcpiIoDecode.h"
#include "Platform/Include/ServiceTables.h"

// The lines the status checks after the calls report (AssertReportNames.h).
#define DEBUG_PRINT_LEVEL_CONSTRUCTOR_LINE 496
#define DEBUG_LIB_CONSTRUCTOR_LINE 499
#define BOOT_SERVICES_TABLE_CONSTRUCTOR_LINE 502
#define ACPI_TIMER_CONSTRUCTOR_LINE 505
#define RUNTIME_SERVICES_TABLE_CONSTRUCTOR_LINE 508
#define EMPTY_CONSTRUCTOR_LINE 511
#define HOB_LIST_CONSTRUCTOR_LINE 514
#define DEBUG_PRINT_LEVEL_DESTRUCTOR_LINE 537

static EFI_STATUS EFIAPI EmptyLibraryConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return EFI_SUCCESS;
}

VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status;

  Status = DebugPrintLevelConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, DEBUG_PRINT_LEVEL_CONSTRUCTOR_LINE, Status);

  Status = DebugOutputConstructor();
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, DEBUG_LIB_CONSTRUCTOR_LINE, Status);

  Status = BootServicesTableConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, BOOT_SERVICES_TABLE_CONSTRUCTOR_LINE, Status);

  Status = AcpiTimerConstructor();
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, ACPI_TIMER_CONSTRUCTOR_LINE, Status);

  Status = RuntimeServicesTableConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, RUNTIME_SERVICES_TABLE_CONSTRUCTOR_LINE, Status);

  Status = EmptyLibraryConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, EMPTY_CONSTRUCTOR_LINE, Status);

  Status = HobListConstructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, HOB_LIST_CONSTRUCTOR_LINE, Status);
}

VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = DebugPrintLevelDestructor(ImageHandle, SystemTable);
  ASSERT_EFI_ERROR_AT(__FILE_NAME__, DEBUG_PRINT_LEVEL_DESTRUCTOR_LINE, Status);
}
