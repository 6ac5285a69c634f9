/*
 * A client of the error log as a separately built C driver sees it: the
 * protocol records, their members and the snapshot layout from the public
 * header, called through the UEFI calling convention.
 */
#include "ErrorLogProtocol.h"

#include <string.h>

/*
 * Appends 1..6 and 7..12 to a log that holds nothing unread, drains it, and
 * reads and sets the debug mask. Returns 0, or the number of the first check
 * that failed.
 */
int ErrorLogClientRun(ErrorLogAddProtocol *Add, ErrorLogAcquireProtocol *Acquire, EFI_DEBUG_MASK_PROTOCOL *Mask) {
  static ErrorLogSnapshot Snapshot;
  UINTN Level = 0;
  UINT32 Index;

  if (Add->Revision != 0 || Acquire->Revision != 0 || Mask->Revision != 0x10000) return 1;
  if (Add->AddErrorLog(Add, 1, 2, 3, 4, 5, 6) != 0) return 2;
  if (Add->AddErrorLog(Add, 7, 8, 9, 10, 11, 12) != 0) return 3;
  memset(&Snapshot, 0xFF, sizeof(Snapshot));
  if (Acquire->AcquireErrorLog(Acquire, &Snapshot) != 0) return 4;
  if (Snapshot.EntryCount != 2) return 5;
  for (Index = 0; Index < 12; Index++) {
    if (Snapshot.Entries[Index / 6].Values[Index % 6] != Index + 1) return 6;
  }
  if (Snapshot.Entries[2].Values[0] != 0) return 7;
  if (Acquire->AcquireErrorLog(Acquire, &Snapshot) != 0 || Snapshot.EntryCount != 0) return 8;
  if (Add->SignalErrorLog(Add, NULL) != 0) return 9;
  if (Mask->SetDebugMask(Mask, 0x80000040) != 0) return 10;
  if (Mask->GetDebugMask(Mask, &Level) != 0 || Level != 0x80000040) return 11;
  return 0;
}
