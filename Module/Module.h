// The image entry and the library constructor and destructor lists: the
// module around the driver's services, the one place that knows them all.
#pragma once

#include "Uefi.h"

// The image entry, under its unmangled name: the linker names it as the
// PE entry point.
extern "C" EFI_STATUS EFIAPI ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DriverUnloadHandler(EFI_HANDLE ImageHandle);
