// The debug print level: decided once from a fixed order of sources (the
// build default, the level HOB or the build override, then the CMOS bytes)
// and replaceable at run time through the debug mask protocol.
//
// The constructor runs first of all constructors, before gBS, gRT and the HOB
// list global exist, so everything here goes through the system table it was
// given.
#include "DebugPrintLevel.h"

#include "BaseOperations.h"
#include "HardwareIo.h"
#include "HobList.h"
#include "Platform/Include/Cmos.h"
#include "Platform/Include/ServiceTables.h"
#include "Settings.h"

MODULE_GLOBAL UINT32 DebugPrintLevel = 0;
MODULE_GLOBAL BOOLEAN DebugLevelInitialized = FALSE;
MODULE_GLOBAL EFI_SYSTEM_TABLE *DebugLevelSystemTable = nullptr;

const EFI_GUID gEfiDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
const EFI_GUID gEfiGenericVariableGuid = {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

static const CHAR16 mDebugVariableName[] = {'E', 'F', 'I', 'D', 'e', 'b', 'u', 'g', 0};

#define DEBUG_MASK_PROTOCOL_REVISION 0x10000
#define DEBUG_LEVEL_OVERRIDE_VALID (1ULL << 63)

MODULE_GLOBAL EFI_DEBUG_MASK_PROTOCOL mDebugMaskProtocol = {DEBUG_MASK_PROTOCOL_REVISION, GetDebugMask, SetDebugMask};

// The first level HOB decides for good, even with a level of 0. A level HOB
// whose HobLength leaves no room for the 8 bytes of a level has none to give:
// reading them would take the next HOB's bytes for a level. The search passes
// over it as over a HOB of another name, so a later level HOB still counts.
static VOID FindLevelHob(const EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_CONFIGURATION_TABLE *HobListEntry = FindConfigurationTableEntry(SystemTable, &gEfiHobListGuid);
  if (HobListEntry == nullptr || HobListEntry->VendorTable == nullptr) {
    return;
  }
  const UINT8 *Hob = (const UINT8 *)HobListEntry->VendorTable;
  while ((Hob = (const UINT8 *)GetNextGuidHob(&gEfiGenericVariableGuid, Hob)) != nullptr) {
    // The walk returns only HOBs it could follow: HobLength covers the GUID
    // HOB's header and keeps the list's 8-byte alignment.
    UINT16 HobLength = ((const EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
    if (HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64)) {
      UINT64 Level;
      CopyMem(&Level, GET_GUID_HOB_DATA(Hob), sizeof(Level));
      DebugLevelInitialized = TRUE;
      DebugPrintLevel = (UINT32)Level;
      return;
    }
    Hob += HobLength;
  }
}

EFI_STATUS EFIAPI DebugPrintLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DebugPrintLevel = SettingOf(DebugPrintLevelDefault);
  if (DebugPrintLevel != 0) {
    DebugLevelInitialized = TRUE;
  } else if (SystemTable == nullptr || SystemTable->NumberOfTableEntries == 0) {
    UINT64 Override = SettingOf(DebugPrintLevelOverride);
    if ((Override & DEBUG_LEVEL_OVERRIDE_VALID) != 0) {
      DebugLevelInitialized = TRUE;
      DebugPrintLevel = (UINT32)Override;
    }
  } else {
    FindLevelHob(SystemTable);
  }

  DebugLevelSystemTable = SystemTable;
  if (SystemTable == nullptr) {
    // Nothing to install the protocol with.
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDebugMaskProtocolGuid, &mDebugMaskProtocol, (VOID *)nullptr);

  // Completes the lookup at once when the constructor runs at TPL_CALLBACK or
  // below.
  (VOID) GetDebugPrintLevel();
  return Status;
}

EFI_STATUS EFIAPI DebugPrintLevelDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SystemTable->BootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDebugMaskProtocolGuid,
                                                                        &mDebugMaskProtocol, (VOID *)nullptr);
}

static UINT32 ReadCmosLevel(VOID) {
  UINT32 Level = 0;
  for (UINTN Index = 0; Index < DEBUG_LEVEL_CMOS_BYTES; Index++) {
    IoWrite8(CMOS_INDEX_PORT, (UINT8)(DEBUG_LEVEL_CMOS_FIRST_INDEX + Index));
    Level |= (UINT32)IoRead8(CMOS_DATA_PORT) << (8 * Index);
  }
  return Level;
}

UINT32 GetDebugPrintLevel(VOID) {
  if (DebugLevelSystemTable == nullptr) {
    return SettingOf(DebugPrintLevelDefault);
  }
  if (DebugLevelInitialized) {
    return DebugPrintLevel;
  }

  // Variable services and CMOS are touched only at TPL_CALLBACK or below; the
  // current TPL is learnt by raising and restoring it at once. Firmware turns
  // interrupts on when it restores a level below TPL_HIGH_LEVEL, so a caller
  // that runs with them off (a fault handler reporting before the level is
  // decided) gets the flag back as it had it.
  EFI_BOOT_SERVICES *BootServices = DebugLevelSystemTable->BootServices;
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  EFI_TPL OldTpl = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(OldTpl);
  SetInterruptState(InterruptState);
  if (OldTpl > TPL_CALLBACK) {
    return DebugPrintLevel;
  }

  // The variable is read, but it never supplies the level: its status and
  // data are discarded, and a service that is not available yet does not keep
  // the lookup pending.
  UINT64 VariableData = 0;
  UINTN DataSize = sizeof(VariableData);
  (VOID) DebugLevelSystemTable->RuntimeServices->GetVariable(mDebugVariableName, &gEfiGenericVariableGuid, nullptr,
                                                             &DataSize, &VariableData);
  DebugLevelInitialized = TRUE;

  if (DebugPrintLevel == 0) {
    DebugPrintLevel = ReadCmosLevel();
  }
  return DebugPrintLevel;
}

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  (VOID) This;
  if (CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = DebugPrintLevel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  (VOID) This;
  DebugPrintLevel = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}
