// The driver's own entry: take the log over from the HOB the earlier boot
// phase left, then publish the protocols and the installed marker on the
// image handle.
#include "Debug.h"
#include "ErrorLog.h"
#include "HobList.h"
#include "Platform/Include/ServiceTables.h"

// The log's data, the header and all 128 slots, must lie inside the HOB, and
// both indices inside the ring: otherwise the first append or drain would
// write outside it.
static BOOLEAN ErrorLogHobIsUsable(const EFI_HOB_GUID_TYPE *GuidHob) {
  if (GuidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(ErrorLogBuffer)) {
    return FALSE;
  }
  const ErrorLogBuffer *Log = (const ErrorLogBuffer *)GET_GUID_HOB_DATA(GuidHob);
  return (BOOLEAN)(Log->ReadIndex < ERROR_LOG_MAX_ENTRIES && Log->WriteIndex < ERROR_LOG_MAX_ENTRIES);
}

// Takes back an installation of a failed entry. The firmware frees an image
// whose entry fails, so a record left installed would point into freed
// memory: when the uninstallation itself fails, the caller keeps the image
// resident instead, and what is still installed keeps working.
static BOOLEAN Withdrawn(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface, const CHAR8 *Name) {
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Handle, Protocol, Interface);
  if (EFI_ERROR(Status)) {
    DEBUG(DEBUG_ERROR, "Error log: cannot remove the %a protocol (%r), the driver stays resident\n", Name, Status);
    return FALSE;
  }
  return TRUE;
}

static EFI_STATUS PublishErrorLog(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gErrorLogAddProtocolGuid, EFI_NATIVE_INTERFACE, &mErrorLogAddProtocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->InstallProtocolInterface(&Handle, &gErrorLogAcquireProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &mErrorLogAcquireProtocol);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Handle, &gErrorLogInstalledMarkerGuid, EFI_NATIVE_INTERFACE, nullptr);
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
    if (!Withdrawn(Handle, &gErrorLogAcquireProtocolGuid, &mErrorLogAcquireProtocol, "acquire")) {
      return EFI_SUCCESS;
    }
  }
  if (!Withdrawn(Handle, &gErrorLogAddProtocolGuid, &mErrorLogAddProtocol, "add")) {
    return EFI_SUCCESS;
  }
  return Status;
}

EFI_STATUS EFIAPI ErrorLogServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  DEBUG(DEBUG_ERROR, "*****************************DXE Error Log Driver Entry*********************\n");

  EFI_STATUS Status;
  const EFI_HOB_GUID_TYPE *GuidHob = (const EFI_HOB_GUID_TYPE *)GetFirstGuidHob(&gErrorLogHobGuid);
  if (GuidHob == nullptr) {
    DEBUG(DEBUG_ERROR, "Error log: " ERROR_LOG_NO_HOB_TEXT "\n");
    Status = EFI_NOT_FOUND;
  } else if (!ErrorLogHobIsUsable(GuidHob)) {
    DEBUG(DEBUG_ERROR, "Error log: " ERROR_LOG_UNUSABLE_HOB_TEXT "\n");
    Status = EFI_VOLUME_CORRUPTED;
  } else {
    // Set before the first installation: a notification that an installation
    // runs may already call the members.
    mErrorLogBuffer = (ErrorLogBuffer *)GET_GUID_HOB_DATA(GuidHob);
    Status = PublishErrorLog(ImageHandle);
  }

  DEBUG(DEBUG_ERROR, "*****************************DXE Error Log Driver Exit*********************\n");
  return Status;
}
