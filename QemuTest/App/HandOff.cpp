/*
 * Builds a HOB list in freshly allocated pages: hand-off table, memory-allocation HOB, decoy GUID
 * HOB, optionally the error-log GUID HOB, end marker. A cursor advances by each HOB's length, so
 * the order of the code is the order of the list, and the hand-off table in front is filled last,
 * once the end is known. The log's slots and the expected unread records come from the same
 * generator, which lets a later check compare them value by value.
 */
#include "HandOff.h"

#include "Hob.h"

extern "C" void *memset(void *Buffer, int Value, size_t Length);

namespace {

constexpr EFI_GUID kLogHobGuid = ERROR_LOG_HOB_GUID;
// Differs from the log's name in the last byte only: a walk that compares
// less than the whole name takes the wrong HOB.
constexpr EFI_GUID kDecoyGuid = {0xACE4C26A, 0x4A31, 0x4861, {0x8E, 0xF9, 0xDA, 0xD0, 0x7C, 0xFD, 0x39, 0x1E}};

constexpr UINT16 kGuidHobLength = (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + sizeof(ErrorLogBuffer));
static_assert(kGuidHobLength % 8 == 0, "HOBs are 8-byte multiples");

struct MemoryAllocationHob {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;
  UINT32 Reserved;
};
static_assert(sizeof(MemoryAllocationHob) == 48);

// Each value carries its slot and its own index, so a misplaced record shows where it came from:
// slot 122, index 3 gives 0xA0007A03.
ErrorLogRecord HandOverRecord(UINT32 Slot) {
  ErrorLogRecord Record;
  for (UINT32 I = 0; I < 6; ++I) {
    Record.Values[I] = 0xA0000000u | (Slot << 8) | I;
  }
  return Record;
}

// Leaves the log as if TotalCount records had been appended and all but the last Unread drained;
// Unread must not exceed TotalCount. With 125 and 3, in a ring of more than 125 slots, WriteIndex
// is 125 and ReadIndex 122.
void FillLog(ErrorLogBuffer *Log, UINT16 TotalCount, UINT16 Unread, UINT32 Tag) {
  memset(Log, 0, sizeof *Log);
  for (UINT16 Slot = 0; Slot < TotalCount && Slot < ERROR_LOG_MAX_ENTRIES; ++Slot) {
    Log->Slots[Slot].SlotNumber = Slot;
    Log->Slots[Slot].Reserved = 0x5A5A;
    Log->Slots[Slot].Values = HandOverRecord(Slot);
    // Marks the decoy's records: slot 0's last value turns from 0xA0000005 into 0xA0DEC0D5. A Tag
    // of 0 changes nothing.
    Log->Slots[Slot].Values.Values[5] ^= Tag;
  }
  Log->TotalCount = TotalCount;
  Log->WriteIndex = (UINT16)(TotalCount % ERROR_LOG_MAX_ENTRIES);
  Log->ReadIndex = (UINT16)((TotalCount - Unread) % ERROR_LOG_MAX_ENTRIES);
  // Equal indices can mean an empty or a full ring; this flag tells the two apart.
  Log->EmptyFlag = Unread == 0 ? 1 : 0;
}

UINT8 *GuidHob(UINT8 *At, const EFI_GUID &Name) {
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)At;
  Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->Header.HobLength = kGuidHobLength;
  Hob->Header.Reserved = 0;
  Hob->Name = Name;
  return At + sizeof(EFI_HOB_GUID_TYPE);
}

}  // namespace

// 32-bit FNV-1a: the byte is mixed in before the multiplication, so order matters, and the wrap at
// 32 bits is part of the method.
UINT32 QtChecksum(const UINT8 *Bytes, UINTN Size) {
  UINT32 Sum = 0x811C9DC5u;
  for (UINTN I = 0; I < Size; ++I) {
    Sum = (Sum ^ Bytes[I]) * 0x01000193u;
  }
  return Sum;
}

EFI_STATUS QtBuildHobList(EFI_BOOT_SERVICES *BootServices, BOOLEAN WithLog, HandOff *Out) {
  constexpr UINTN kSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(MemoryAllocationHob) + 2 * kGuidHobLength +
                          sizeof(EFI_HOB_GENERIC_HEADER);
  // Rounds up to whole pages: 4096 bytes take one, 4097 take two. The size counts both GUID HOBs
  // even when the log is left out.
  constexpr UINTN kPages = (kSize + 4095) / 4096;
  EFI_PHYSICAL_ADDRESS Base = 0;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, kPages, &Base);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *At = (UINT8 *)Base;
  memset(At, 0, kPages * 4096);

  EFI_HOB_HANDOFF_INFO_TABLE *Handoff = (EFI_HOB_HANDOFF_INFO_TABLE *)At;
  At += sizeof *Handoff;

  MemoryAllocationHob *Allocation = (MemoryAllocationHob *)At;
  Allocation->Header.HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
  Allocation->Header.HobLength = sizeof *Allocation;
  Allocation->MemoryBaseAddress = Base;
  Allocation->MemoryLength = kPages * 4096;
  Allocation->MemoryType = EfiBootServicesData;
  At += sizeof *Allocation;

  Out->Decoy = At;
  Out->DecoySize = kGuidHobLength;
  FillLog((ErrorLogBuffer *)GuidHob(At, kDecoyGuid), 7, 7, 0x00DEC0D0u);
  // Taken once the decoy is complete, and over its header too, since Decoy points at the HOB's
  // start and not at its data.
  Out->DecoyChecksum = QtChecksum(Out->Decoy, Out->DecoySize);
  At += kGuidHobLength;

  Out->Log = NULL;
  if (WithLog) {
    Out->Log = (ErrorLogBuffer *)GuidHob(At, kLogHobGuid);
    FillLog(Out->Log, kHandOverTotalCount, kHandOverUnread, 0);
    for (UINT16 I = 0; I < kHandOverUnread; ++I) {
      // Slots 122, 123 and 124, oldest first.
      Out->Unread[I] = HandOverRecord((UINT32)(kHandOverTotalCount - kHandOverUnread + I));
    }
    At += kGuidHobLength;
  }

  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)At;
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof *End;
  At += sizeof *End;

  Handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Handoff->Header.HobLength = sizeof *Handoff;
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = 0;
  Handoff->EfiMemoryBottom = Base;
  Handoff->EfiMemoryTop = Base + kPages * 4096;
  Handoff->EfiFreeMemoryBottom = (EFI_PHYSICAL_ADDRESS)(UINTN)At;
  Handoff->EfiFreeMemoryTop = Handoff->EfiMemoryTop;
  Handoff->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(UINTN)End;

  Out->HobList = (VOID *)Base;
  return EFI_SUCCESS;
}
