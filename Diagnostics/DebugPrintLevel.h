// The module's current debug print level and the debug mask protocol.
#pragma once

#include "ErrorLogProtocol.h"
#include "Uefi.h"

extern UINT32 DebugPrintLevel;
extern BOOLEAN DebugLevelInitialized;
extern EFI_SYSTEM_TABLE *DebugLevelSystemTable;

extern const EFI_GUID gEfiDebugMaskProtocolGuid;
extern const EFI_GUID gEfiGenericVariableGuid;
extern EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol;

// CMOS bytes that hold the level, bits 7:0 first.
#define DEBUG_LEVEL_CMOS_FIRST_INDEX 0x7A
#define DEBUG_LEVEL_CMOS_BYTES 4

EFI_STATUS EFIAPI DebugPrintLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugPrintLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
UINT32 GetDebugPrintLevel(VOID);
// Whether GetDebugPrintLevel would return DebugPrintLevel as it stands,
// without a lookup: the common case, tested where a call would cost more
// than the test.
inline BOOLEAN DebugPrintLevelDecided(VOID) {
  return (BOOLEAN)(DebugLevelSystemTable != nullptr && DebugLevelInitialized);
}

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
