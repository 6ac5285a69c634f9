// The HOB list and lookups in it.
#pragma once

#include "Hob.h"
#include "Uefi.h"

extern VOID *mHobList;

EFI_STATUS EFIAPI HobListConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID *GetHobList(VOID);
// The first HOB of Type at or after HobStart, or NULL.
VOID *GetNextHob(UINT16 Type, const VOID *HobStart);
// The first GUID HOB named Guid at or after HobStart, or NULL.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
// The first GUID HOB named Guid in the HOB list, or NULL.
VOID *GetFirstGuidHob(const EFI_GUID *Guid);

#define GET_GUID_HOB_DATA(HobStart) ((VOID *)((UINT8 *)(HobStart) + sizeof(EFI_HOB_GUID_TYPE)))
