// Service-table globals, their constructors and the configuration table.
#pragma once

#include "Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

EFI_STATUS EFIAPI BootServicesTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI RuntimeServicesTableConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first configuration table entry of SystemTable with TableGuid, or NULL.
const EFI_CONFIGURATION_TABLE *FindConfigurationTableEntry(const EFI_SYSTEM_TABLE *SystemTable,
                                                           const EFI_GUID *TableGuid);

// The first configuration table entry with TableGuid; with none, *Table is
// NULL and the result EFI_NOT_FOUND.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

extern const EFI_GUID gEfiHobListGuid;
extern const EFI_GUID gEfiLoadedImageProtocolGuid;
