#include "Platform/Include/ServiceTables.h"

#include "BaseOperations.h"
#include "Debug.h"

MODULE_GLOBAL EFI_HANDLE gImageHandle = nullptr;
MODULE_GLOBAL EFI_SYSTEM_TABLE *gST = nullptr;
MODULE_GLOBAL EFI_BOOT_SERVICES *gBS = nullptr;
MODULE_GLOBAL EFI_RUNTIME_SERVICES *gRT = nullptr;

const EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;
const EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_STATUS EFIAPI BootServicesTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT_NOT_NULL(gImageHandle);
  gST = SystemTable;
  ASSERT_NOT_NULL(gST);
  gBS = SystemTable->BootServices;
  ASSERT_NOT_NULL(gBS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RuntimeServicesTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  gRT = SystemTable->RuntimeServices;
  ASSERT_NOT_NULL(gRT);
  return EFI_SUCCESS;
}

const EFI_CONFIGURATION_TABLE *FindConfigurationTableEntry(const EFI_SYSTEM_TABLE *SystemTable,
                                                           const EFI_GUID *TableGuid) {
  // Goes in array order, so the first of two equal GUIDs wins; an empty array gives null.
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &SystemTable->ConfigurationTable[Index].VendorGuid)) {
      return &SystemTable->ConfigurationTable[Index];
    }
  }
  return nullptr;
}

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  ASSERT_NOT_NULL(TableGuid);
  ASSERT_NOT_NULL(Table);
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  // Before gST is set, a lookup answers as if the table were absent.
  if (TableGuid == nullptr || gST == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_CONFIGURATION_TABLE *Entry = FindConfigurationTableEntry(gST, TableGuid);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Table = Entry->VendorTable;
  return EFI_SUCCESS;
}
