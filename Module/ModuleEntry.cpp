// The image entry the DXE dispatcher calls: revision check, library
// constructors, the driver's entry, and the destructors when that fails.
#include "Module.h"

#include "Debug.h"
#include "ErrorLog/ErrorLog.h"
#include "Platform/Include/ServiceTables.h"
#include "Settings.h"

// The line the loaded-image check reports (AssertReportNames.h).
#define LOADED_IMAGE_CHECK_LINE 126

EFI_STATUS EFIAPI DriverUnloadHandler(EFI_HANDLE ImageHandle) {
  // This module has no unload functions of its own, so unloading always
  // succeeds and the destructors always run.
  RunLibraryDestructors(ImageHandle, gST);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SettingOf(RequiredUefiRevision) != 0 && SystemTable->Hdr.Revision < SettingOf(RequiredUefiRevision)) {
    return EFI_INCOMPATIBLE_VERSION;
  }

  RunLibraryConstructors(ImageHandle, SystemTable);

  if (SettingOf(UnloadImageCount) != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
    ASSERT_EFI_ERROR_AT(__FILE_NAME__, LOADED_IMAGE_CHECK_LINE, Status);
    if (!EFI_ERROR(Status) && LoadedImage != nullptr) {
      LoadedImage->Unload = DriverUnloadHandler;
    }
  }

  EFI_STATUS Status = ErrorLogServiceEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunLibraryDestructors(ImageHandle, SystemTable);
  }
  return Status;
}
