// The error log ring: 128 slots in the memory the earlier boot phase handed
// over, taken over in place. The full and empty tests are deliberately not
// symmetric: an append takes the log as full only with equal indices and
// EmptyFlag exactly 0, a drain as empty only with equal indices and
// EmptyFlag exactly 1.
#include "BaseOperations.h"
#include "ErrorLog.h"

VOID AppendErrorLogEntry(ErrorLogBuffer *Log, const ErrorLogRecord *Record) {
  UINT16 Slot = Log->WriteIndex;
  // The values land before any index is looked at: in a full log slot w holds
  // the oldest entry, which this replaces.
  for (UINTN Index = 0; Index < 6; Index++) {
    Log->Slots[Slot].Values.Values[Index] = Record->Values[Index];
  }

  if (Log->WriteIndex == Log->ReadIndex && Log->EmptyFlag == 0) {
    // Full: the read position moves past the entry just overwritten.
    Log->WriteIndex++;
    Log->ReadIndex++;
    if (Log->WriteIndex == ERROR_LOG_MAX_ENTRIES) {
      Log->WriteIndex = 0;
      Log->ReadIndex = 0;
    }
  } else {
    Log->WriteIndex++;
    if (Log->WriteIndex == ERROR_LOG_MAX_ENTRIES) {
      Log->WriteIndex = 0;
    }
    Log->EmptyFlag = 0;
  }

  Log->TotalCount = (UINT16)(Log->TotalCount + 1);
  if (Log->TotalCount <= ERROR_LOG_MAX_ENTRIES) {
    Log->Slots[Slot].SlotNumber = Slot;
  }
}

// The snapshot ends up as it would if it were cleared first and then filled,
// but only the slots the drain leaves empty are cleared: a drain of a full
// log clears nothing. The loop keeps the read index in a local: a store into
// the snapshot could reach the log's header as far as the compiler knows, and
// every turn would read the indices again.
VOID DrainErrorLog(ErrorLogBuffer *Log, ErrorLogSnapshot *Snapshot) {
  UINT32 Count = 0;
  if (!(Log->ReadIndex == Log->WriteIndex && Log->EmptyFlag == 1)) {
    UINT16 ReadIndex = Log->ReadIndex;
    const UINT16 WriteIndex = Log->WriteIndex;
    do {
      Snapshot->Entries[Count] = Log->Slots[ReadIndex].Values;
      ReadIndex = (ReadIndex == ERROR_LOG_MAX_ENTRIES - 1) ? 0 : (UINT16)(ReadIndex + 1);
      Count++;
    } while (ReadIndex != WriteIndex);
    Log->ReadIndex = ReadIndex;
    Log->EmptyFlag = 1;
  }
  SetMem(&Snapshot->Entries[Count], (ERROR_LOG_MAX_ENTRIES - Count) * sizeof(Snapshot->Entries[0]), 0);
  Snapshot->EntryCount = Count;
}
