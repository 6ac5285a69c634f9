/*
 * A client driver in C whose firmware headers declare the debug mask
 * protocol themselves, as well as the base types: it includes them first and
 * tells the error log header both. It finds the debug mask protocol with its
 * own GUID macro and the log's protocols with the header's.
 */
#include "FirmwareDebugMask.h"

#define ERROR_LOG_CLIENT_HAS_BASE_TYPES 1
#define ERROR_LOG_CLIENT_HAS_DEBUG_MASK_PROTOCOL 1
#include "ErrorLogProtocol.h"

/* The record is the client's own, not a second one from the header. */
_Static_assert(_Generic((EFI_DEBUG_MASK_PROTOCOL *)0, struct FirmwareDebugMaskProtocol * : 1, default : 0),
               "EFI_DEBUG_MASK_PROTOCOL is the client's record");

typedef EFI_STATUS(EFIAPI *CLIENT_HANDLE_PROTOCOL)(void *Handle, const EFI_GUID *Protocol, void **Interface);

static const EFI_GUID mDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
static const EFI_GUID mAddGuid = ERROR_LOG_ADD_PROTOCOL_GUID;

/*
 * Reads the debug mask, sets another and reads it back, puts the first back,
 * and appends one entry. Returns 0, or the number of the first check that
 * failed.
 */
int ErrorLogDebugMaskClientRun(void *ImageHandle, CLIENT_HANDLE_PROTOCOL HandleProtocol) {
  void *Interface = NULL;
  EFI_DEBUG_MASK_PROTOCOL *Mask;
  ErrorLogAddProtocol *Add;
  UINTN First = 0;
  UINTN Level = 0;

  if (HandleProtocol(ImageHandle, &mDebugMaskGuid, &Interface) != 0 || Interface == NULL) return 1;
  Mask = (EFI_DEBUG_MASK_PROTOCOL *)Interface;
  if (Mask->Revision != 0x10000) return 2;
  if (Mask->GetDebugMask(Mask, &First) != 0) return 3;
  if (Mask->SetDebugMask(Mask, 0x80000046) != 0) return 4;
  if (Mask->GetDebugMask(Mask, &Level) != 0 || Level != 0x80000046) return 5;
  if (Mask->SetDebugMask(Mask, First) != 0) return 6;
  if (HandleProtocol(ImageHandle, &mAddGuid, &Interface) != 0 || Interface == NULL) return 7;
  Add = (ErrorLogAddProtocol *)Interface;
  if (Add->AddErrorLog(Add, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5) != 0) return 8;
  return 0;
}
