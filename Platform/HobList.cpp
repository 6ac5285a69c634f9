#include "HobList.h"

#include "BaseOperations.h"
#include "Debug.h"
#include "Platform/Include/ServiceTables.h"

MODULE_GLOBAL VOID *mHobList = nullptr;

EFI_STATUS EFIAPI HobListConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
}

VOID *GetHobList(VOID) {
  ASSERT_NOT_NULL(mHobList);
  return mHobList;
}

// A HOB shorter than its own header cannot lead to the next one (a length of
// 0 would hold the walk on the same HOB for ever), and one whose length is
// not a multiple of 8 breaks the alignment every HOB of a list has. The walk
// ends at such a HOB as if nothing had been found.
static BOOLEAN HobCanBeFollowed(const EFI_HOB_GENERIC_HEADER *Hob) {
  UINTN HeaderSize =
      Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER);
  return (BOOLEAN)(Hob->HobLength >= HeaderSize && (Hob->HobLength & 7) == 0);
}

VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  ASSERT_NOT_NULL(HobStart);
  const UINT8 *Hob = (const UINT8 *)HobStart;
  while (Hob != nullptr) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || !HobCanBeFollowed(Header)) {
      break;
    }
    if (Header->HobType == Type) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  const UINT8 *Hob = (const UINT8 *)HobStart;
  while ((Hob = (const UINT8 *)GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob)) != nullptr) {
    const EFI_HOB_GUID_TYPE *GuidHob = (const EFI_HOB_GUID_TYPE *)Hob;
    if (CompareGuid(Guid, &GuidHob->Name)) {
      return (VOID *)Hob;
    }
    Hob += GuidHob->Header.HobLength;
  }
  return nullptr;
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) {
  VOID *HobList = GetHobList();
  if (HobList == nullptr) {
    return nullptr;
  }
  return GetNextGuidHob(Guid, HobList);
}
