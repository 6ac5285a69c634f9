/*
 * A client driver in C whose firmware tree has its own base types: it
 * includes them first and tells the error log header so. It finds the
 * protocols itself, with GUIDs of its own GUID type made from the header's
 * macros, and uses them through its own UINT64 and UINTN.
 */
#include "FirmwareBaseTypes.h"

#define ERROR_LOG_CLIENT_HAS_BASE_TYPES 1
#include "ErrorLogProtocol.h"

/* The header's records are made of the client's types: UINT64 is unsigned
 * long long here, where the header's own copy would be uint64_t. */
_Static_assert(_Generic(((ErrorLogAddProtocol *)0)->Revision, unsigned long long : 1, default : 0),
               "Revision is the client's UINT64");

typedef EFI_STATUS(EFIAPI *CLIENT_HANDLE_PROTOCOL)(void *Handle, const EFI_GUID *Protocol, void **Interface);

static const GUID mAddGuid = ERROR_LOG_ADD_PROTOCOL_GUID;
static const GUID mAcquireGuid = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
static const GUID mInstalledGuid = ERROR_LOG_INSTALLED_MARKER_GUID;
static const GUID mDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

/*
 * Finds the protocols and the installed marker on the driver's image handle,
 * appends one entry to a log that holds nothing unread, drains it, and sets
 * and reads the debug mask. Returns 0, or the number of the first check that
 * failed.
 */
int ErrorLogFirmwareTypesClientRun(void *ImageHandle, CLIENT_HANDLE_PROTOCOL HandleProtocol) {
  static ErrorLogSnapshot Snapshot;
  static const UINT32 Values[6] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0, 1, 0xA5A5A5A5u};
  void *Interface = NULL;
  ErrorLogAddProtocol *Add;
  ErrorLogAcquireProtocol *Acquire;
  EFI_DEBUG_MASK_PROTOCOL *Mask;
  UINT64 Revision;
  UINTN Level = 0;
  UINT32 Index;

  if (HandleProtocol(ImageHandle, &mAddGuid, &Interface) != 0 || Interface == NULL) return 1;
  Add = (ErrorLogAddProtocol *)Interface;
  if (HandleProtocol(ImageHandle, &mAcquireGuid, &Interface) != 0 || Interface == NULL) return 2;
  Acquire = (ErrorLogAcquireProtocol *)Interface;
  if (HandleProtocol(ImageHandle, &mDebugMaskGuid, &Interface) != 0 || Interface == NULL) return 3;
  Mask = (EFI_DEBUG_MASK_PROTOCOL *)Interface;
  if (HandleProtocol(ImageHandle, &mInstalledGuid, &Interface) != 0) return 4;

  Revision = Add->Revision | Acquire->Revision;
  if (Revision != 0 || Mask->Revision != 0x10000) return 5;
  if (Add->AddErrorLog(Add, Values[0], Values[1], Values[2], Values[3], Values[4], Values[5]) != 0) return 6;
  if (Acquire->AcquireErrorLog(Acquire, &Snapshot) != 0 || Snapshot.EntryCount != 1) return 7;
  for (Index = 0; Index < 6; Index++) {
    if (Snapshot.Entries[0].Values[Index] != Values[Index]) return 8;
  }
  if (Mask->SetDebugMask(Mask, 0x80000042) != 0) return 9;
  if (Mask->GetDebugMask(Mask, &Level) != 0 || Level != 0x80000042) return 10;
  return 0;
}
