// The test application's part of the earlier boot phase: a HOB list holding
// the error log in a chosen state, published as the EFI_HOB_LIST_GUID table.
#pragma once

#include "ErrorLogProtocol.h"
#include "Uefi.h"

// The state the log is handed over in: TotalCount 125, so that the third
// append makes it 128, with the three newest entries unread.
constexpr UINT16 kHandOverTotalCount = 125;
constexpr UINT16 kHandOverUnread = 3;

struct HandOff {
  VOID *HobList;
  ErrorLogBuffer *Log;          // the data of the error-log GUID HOB; NULL without one
  const UINT8 *Decoy;           // a GUID HOB of another name, ahead of it
  UINTN DecoySize;
  UINT32 DecoyChecksum;         // of Decoy's bytes as built
  ErrorLogRecord Unread[kHandOverUnread];  // oldest first
};

// WithLog FALSE leaves the error-log HOB out: the list then holds only HOBs
// the driver must pass over.
EFI_STATUS QtBuildHobList(EFI_BOOT_SERVICES *BootServices, BOOLEAN WithLog, HandOff *Out);

// A simple checksum over Size bytes, to see that a block was left alone.
UINT32 QtChecksum(const UINT8 *Bytes, UINTN Size);
