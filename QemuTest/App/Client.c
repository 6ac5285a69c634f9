/*
 * A client of the driver, built apart from it: it sees the driver only
 * through ErrorLogProtocol.h and the boot services in the shim, and checks
 * what a client relies on.
 */
#include "ClientShim.h"

static const EFI_GUID kAddGuid = ERROR_LOG_ADD_PROTOCOL_GUID;
static const EFI_GUID kAcquireGuid = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
/* The three markers carry no interface: a client learns from the handles that have them, and
   HandleProtocol gives NULL. */
static const EFI_GUID kInstalledGuid = ERROR_LOG_INSTALLED_MARKER_GUID;
static const EFI_GUID kFullGuid = ERROR_LOG_FULL_MARKER_GUID;
static const EFI_GUID kSignalGuid = ERROR_LOG_SIGNAL_MARKER_GUID;
static const EFI_GUID kDebugMaskGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

/* Appends made after the handed-over drain: enough to pass TotalCount 128
 * and to overwrite the oldest of them. */
#define APPENDS (ERROR_LOG_MAX_ENTRIES + 2)
/* Size of the arrays given to HandlesWith. With more than 8 handles the lookup fails and the count
   becomes (UINTN)-1, which no check accepts. */
#define HANDLE_CAPACITY 8

/* Set first thing in RunClientChecks; the checks and the notify callback reach firmware and report
   results through it. */
static const ClientShim *S;

/* The number of the AddErrorLog call in progress (1-based), 0 outside one. */
static UINTN gAppendInProgress;

/* What OnFullMarker saw. CheckAppendsAndFullMarker fills Registration before the first append and
   reads the rest after the last one. */
static struct {
  void *Registration;
  UINTN Callbacks;
  UINTN NewHandles;
  UINTN FirstAppend;
  UINTN LastAppend;
  void *Handle;
} gFull;

/* The snapshot with a poisoned guard behind it: a drain must stay within its
 * 3076 bytes. */
static struct {
  ErrorLogSnapshot Snapshot;
  uint8_t Guard[64];
} gOut;

/* Builds the record from its number alone, so a drain can be checked without storing what was
   sent. Number 3 gives 0xC0DE0003, 0x03030303, 0xFFFFFFFC, 0x10000000, 0x0003BEEF and 0xFFFFFFEA.
   The first value differs for each number used here, so a lost or swapped entry shows. */
static ErrorLogRecord AppendRecord(UINTN Number) {
  ErrorLogRecord Record;
  UINT32 N = (UINT32)Number;
  Record.Values[0] = 0xC0DE0000u | N;
  Record.Values[1] = N * 0x01010101u;
  Record.Values[2] = ~N;
  Record.Values[3] = 0x80000000u >> (N % 32);
  Record.Values[4] = (N << 16) | 0xBEEFu;
  Record.Values[5] = 0xFFFFFFFFu - N * 7u;
  return Record;
}

static int SameRecord(const ErrorLogRecord *A, const ErrorLogRecord *B) {
  for (int I = 0; I < 6; ++I) {
    if (A->Values[I] != B->Values[I]) {
      return 0;
    }
  }
  return 1;
}

/* Fills snapshot and guard before a drain. Entries left from an earlier drain cannot pass then,
   and a zero found afterwards was written by the driver. */
static void Poison(void) {
  uint8_t *Byte = (uint8_t *)&gOut;
  for (UINTN I = 0; I < sizeof gOut; ++I) {
    Byte[I] = 0xA5;
  }
}

static int GuardIntact(void) {
  for (UINTN I = 0; I < sizeof gOut.Guard; ++I) {
    if (gOut.Guard[I] != 0xA5) {
      return 0;
    }
  }
  return 1;
}

/* Bytes of the snapshot past Count entries that are not zero. */
static UINTN NonZeroTailBytes(UINTN Count) {
  const uint8_t *Byte = (const uint8_t *)&gOut.Snapshot;
  UINTN Bad = 0;
  /* The entries start at byte 4 and take 24 bytes each. Count 0 checks from byte 4 to the end;
     Count 128 starts at 3076, the snapshot's size, and checks nothing. */
  for (UINTN I = offsetof(ErrorLogSnapshot, Entries) + Count * sizeof(ErrorLogRecord); I < sizeof(ErrorLogSnapshot); ++I) {
    Bad += Byte[I] != 0;
  }
  return Bad;
}

/* Handles carrying Protocol; (UINTN)-1 when the lookup fails otherwise than
 * with "none". */
static UINTN HandlesWith(const EFI_GUID *Protocol, void **Handles) {
  /* In bytes, as LocateHandle expects; on success it becomes the bytes written, so 16 means two
     handles. */
  UINTN Size = HANDLE_CAPACITY * sizeof(void *);
  EFI_STATUS Status = S->LocateHandle(CLIENT_BY_PROTOCOL, Protocol, NULL, &Size, Handles);
  if (Status == CLIENT_EFI_NOT_FOUND) {
    return 0;
  }
  return Status == 0 ? Size / sizeof(void *) : (UINTN)-1;
}

/* Runs at the callback level while the append that installed the marker is still in progress, so
   gAppendInProgress names that append. */
static void EFIAPI OnFullMarker(void *Event, void *Context) {
  (void)Event;
  (void)Context;
  ++gFull.Callbacks;
  /* ByRegisterNotify hands out one new handle per call. */
  for (int Guard = 0; Guard < 16; ++Guard) {
    void *Handle = NULL;
    /* Room for one handle, set on each pass because LocateHandle writes to it. */
    UINTN Size = sizeof Handle;
    if (S->LocateHandle(CLIENT_BY_REGISTER_NOTIFY, NULL, gFull.Registration, &Size, &Handle) != 0) {
      break;
    }
    /* Counts handles, not callbacks: a callback may find no new handle, or several. */
    if (++gFull.NewHandles == 1) {
      gFull.Handle = Handle;
      gFull.FirstAppend = gAppendInProgress;
    }
    gFull.LastAppend = gAppendInProgress;
  }
}

/* Fetches the three interfaces for the later checks. Each output is NULL before its lookup, so
   that a failed one can be recognised by the caller. */
static void CheckImageHandle(ErrorLogAddProtocol **Add, ErrorLogAcquireProtocol **Acquire,
                             EFI_DEBUG_MASK_PROTOCOL **Mask) {
  void *Handle = S->DriverImageHandle;
  void *Interface = NULL;
  void *Handles[HANDLE_CAPACITY];

  *Add = NULL;
  S->CheckValue("image-handle-add-protocol", S->HandleProtocol(Handle, &kAddGuid, (void **)Add), 0,
                "HandleProtocol(driver image, ErrorLogAddProtocol)");
  S->Check("add-protocol-members", *Add != NULL && (*Add)->AddErrorLog != NULL && (*Add)->SignalErrorLog != NULL,
           "interface and both members set");
  *Acquire = NULL;
  S->CheckValue("image-handle-acquire-protocol", S->HandleProtocol(Handle, &kAcquireGuid, (void **)Acquire), 0,
                "HandleProtocol(driver image, ErrorLogAcquireProtocol)");
  S->Check("acquire-protocol-members", *Acquire != NULL && (*Acquire)->AcquireErrorLog != NULL,
           "interface and its member set");

  /* A non-NULL start value, so that the NULL checked below must come from the call. */
  Interface = (void *)1;
  S->CheckValue("image-handle-installed-marker", S->HandleProtocol(Handle, &kInstalledGuid, &Interface), 0,
                "HandleProtocol(driver image, ErrorLogInstalledMarker)");
  S->Check("installed-marker-null-interface", Interface == NULL, "the marker's interface is NULL");
  UINTN Count = HandlesWith(&kInstalledGuid, Handles);
  /* The count is tested first because Handles[0] is filled only when a handle was found. */
  S->Check("installed-marker-only-on-image-handle", Count == 1 && Handles[0] == Handle,
           "exactly one handle carries the installed marker: the driver's image handle");

  void *Located = NULL;
  EFI_STATUS Status = S->LocateProtocol(&kAddGuid, NULL, &Located);
  /* Status is tested as well as the pointer: if both lookups failed, two NULLs would compare
     equal. */
  S->Check("locate-protocol-add", Status == 0 && Located == (void *)*Add,
           "LocateProtocol(ErrorLogAddProtocol) gives the image handle's interface");
  Located = NULL;
  Status = S->LocateProtocol(&kAcquireGuid, NULL, &Located);
  S->Check("locate-protocol-acquire", Status == 0 && Located == (void *)*Acquire,
           "LocateProtocol(ErrorLogAcquireProtocol) gives the image handle's interface");

  *Mask = NULL;
  S->CheckValue("image-handle-debug-mask-protocol", S->HandleProtocol(Handle, &kDebugMaskGuid, (void **)Mask), 0,
                "HandleProtocol(driver image, EFI_DEBUG_MASK_PROTOCOL)");
  if (*Mask != NULL) {
    S->CheckValue("debug-mask-revision", (UINT64)(*Mask)->Revision, 0x10000, "Revision");
  }
}

static void CheckDebugMask(EFI_DEBUG_MASK_PROTOCOL *Mask) {
  UINTN Value = 0;
  S->CheckValue("debug-mask-get-status", Mask->GetDebugMask(Mask, &Value), 0, "GetDebugMask");
  /* The level must be read before the first SetDebugMask. The shim supplies the check's name and
     text along with the expected value. */
  S->CheckValue(S->DebugMaskCheck, Value, S->ExpectedDebugMask, S->DebugMaskWhat);

  const UINTN Wanted = 0x80000046u;
  S->CheckValue("debug-mask-set-status", Mask->SetDebugMask(Mask, Wanted), 0, "SetDebugMask(0x80000046)");
  /* Cleared so that a GetDebugMask that writes nothing cannot pass with an old value. */
  Value = 0;
  Mask->GetDebugMask(Mask, &Value);
  S->CheckValue("debug-mask-set-read-back", Value, Wanted, "GetDebugMask after SetDebugMask");

  /* Puts the expected level back, so the log checks that follow do not run with the test's level. */
  Mask->SetDebugMask(Mask, S->ExpectedDebugMask);
  Value = 0;
  Mask->GetDebugMask(Mask, &Value);
  S->CheckValue("debug-mask-restored", Value, S->ExpectedDebugMask, "GetDebugMask after setting the first level back");
}

/* Must come before the appends, which would mix with the handed-over entries. It drains twice: the
   first call must return the unread entries and the second none, which shows that reading consumes
   them. */
static void CheckHandedOverDrain(ErrorLogAcquireProtocol *Acquire) {
  Poison();
  S->CheckValue("handover-drain-status", Acquire->AcquireErrorLog(Acquire, &gOut.Snapshot), 0, "AcquireErrorLog");
  S->CheckCount("handover-drain-count", gOut.Snapshot.EntryCount, S->HandedOverCount,
                "EntryCount: the unread entries the log was handed over with");
  UINTN Matching = 0;
  /* Stops at the first difference, so the count reaches HandedOverCount only when the entries
     match in order. HandedOverCount must not exceed the snapshot's 128 entries. */
  while (Matching < S->HandedOverCount && SameRecord(&gOut.Snapshot.Entries[Matching], &S->HandedOver[Matching])) {
    ++Matching;
  }
  S->CheckCount("handover-drain-entries", Matching, S->HandedOverCount,
                "leading entries equal to the handed-over unread entries, oldest first");
  S->CheckCount("handover-drain-tail-zero", NonZeroTailBytes(S->HandedOverCount), 0,
                "non-zero snapshot bytes after the entries");
  S->Check("handover-drain-no-overrun", GuardIntact(), "bytes after the 3076-byte snapshot untouched");

  Poison();
  S->CheckValue("drain-again-status", Acquire->AcquireErrorLog(Acquire, &gOut.Snapshot), 0, "second AcquireErrorLog");
  S->CheckCount("drain-again-empty", gOut.Snapshot.EntryCount, 0, "EntryCount once everything was read");
  S->CheckCount("drain-again-zeroed", NonZeroTailBytes(0), 0, "non-zero snapshot bytes after EntryCount");
}

static void CheckAppendsAndFullMarker(ErrorLogAddProtocol *Add, ErrorLogAcquireProtocol *Acquire) {
  void *Event = NULL;
  /* The event is registered before the first append, since the marker's arrival is reported only
     to registrations that already exist. */
  EFI_STATUS Status = S->CreateEvent(CLIENT_EVT_NOTIFY_SIGNAL, CLIENT_TPL_CALLBACK, OnFullMarker, NULL, &Event);
  if (Status == 0) {
    Status = S->RegisterProtocolNotify(&kFullGuid, Event, &gFull.Registration);
  }
  S->CheckValue("full-notify-registered", Status, 0, "CreateEvent + RegisterProtocolNotify(ErrorLogFullMarker)");
  S->NoteCount("full-marker callbacks before the first append", gFull.Callbacks);

  UINTN Succeeded = 0;
  for (UINTN N = 1; N <= APPENDS; ++N) {
    ErrorLogRecord R = AppendRecord(N);
    /* Set just around the call, so the callback can tell which append triggered it; 0 would mean
       that it ran outside an append. */
    gAppendInProgress = N;
    Status = Add->AddErrorLog(Add, R.Values[0], R.Values[1], R.Values[2], R.Values[3], R.Values[4], R.Values[5]);
    gAppendInProgress = 0;
    Succeeded += Status == 0;
  }
  S->CheckCount("add-status", Succeeded, APPENDS, "AddErrorLog calls that returned EFI_SUCCESS");

  /* The append that brings the total to 128: with 5 handed over it is number 123. The cast follows
     a 16-bit counter through its wrap: from 65535, append 129 reaches 128 again. The check can
     pass only if the result lies within the 130 appends. */
  const UINTN FullAt = (UINTN)(UINT16)(ERROR_LOG_MAX_ENTRIES - S->HandedOverTotalCount);
  S->NoteCount("full-marker callbacks after the appends", gFull.Callbacks);
  S->CheckCount("full-notify-once", gFull.NewHandles, 1, "full-marker handles notified over all appends");
  S->CheckCount("full-notify-at-128th", gFull.FirstAppend, FullAt,
                "append in progress when notified: the one that makes TotalCount 128");
  S->Check("full-marker-new-handle", gFull.Handle != NULL && gFull.Handle != S->DriverImageHandle,
           "the full marker is on a handle of its own");
  if (gFull.Handle != NULL) {
    void *Interface = (void *)1;
    S->CheckValue("full-marker-on-notified-handle", S->HandleProtocol(gFull.Handle, &kFullGuid, &Interface), 0,
                  "HandleProtocol(notified handle, ErrorLogFullMarker)");
  }
  void *Handles[HANDLE_CAPACITY];
  S->CheckCount("full-marker-handle-count", HandlesWith(&kFullGuid, Handles), 1, "handles carrying the full marker");
  /* After this the callback cannot run again, so the later checks and the end of the test are
     undisturbed. */
  if (Event != NULL) {
    S->CloseEvent(Event);
  }

  /* The newest 128 of the appends are unread; the first two were overwritten. */
  Poison();
  S->CheckValue("overwrite-drain-status", Acquire->AcquireErrorLog(Acquire, &gOut.Snapshot), 0, "AcquireErrorLog");
  S->CheckCount("overwrite-drain-count", gOut.Snapshot.EntryCount, ERROR_LOG_MAX_ENTRIES,
                "EntryCount after more appends than the ring holds");
  UINTN Matching = 0;
  while (Matching < ERROR_LOG_MAX_ENTRIES) {
    /* Numbers run from 130 - 128 + 1 = 3 for the first entry to 130 for the last. */
    ErrorLogRecord Expected = AppendRecord(APPENDS - ERROR_LOG_MAX_ENTRIES + 1 + Matching);
    if (!SameRecord(&gOut.Snapshot.Entries[Matching], &Expected)) {
      break;
    }
    ++Matching;
  }
  S->CheckCount("overwrite-drain-newest-oldest-first", Matching, ERROR_LOG_MAX_ENTRIES,
                "leading entries equal to appends 3..130 in order");
  S->Check("overwrite-drain-no-overrun", GuardIntact(), "bytes after the 3076-byte snapshot untouched");

  Poison();
  Acquire->AcquireErrorLog(Acquire, &gOut.Snapshot);
  S->CheckCount("overwrite-drain-again-empty", gOut.Snapshot.EntryCount, 0, "EntryCount once everything was read");
}

static int Contains(void *const *Handles, UINTN Count, void *Handle) {
  /* A count of (UINTN)-1 is a failed lookup, not a length, so it gives "not found" without reading
     the array. */
  for (UINTN I = 0; I < Count && Count != (UINTN)-1; ++I) {
    if (Handles[I] == Handle) {
      return 1;
    }
  }
  return 0;
}

/* Takes the set of handles before, between and after two signals, since each signal must add a new
   handle instead of reusing the first. */
static void CheckSignal(ErrorLogAddProtocol *Add) {
  void *Before[HANDLE_CAPACITY];
  void *AfterFirst[HANDLE_CAPACITY];
  void *AfterSecond[HANDLE_CAPACITY];

  S->CheckCount("signal-none-before", HandlesWith(&kSignalGuid, Before), 0, "handles with the signal marker before");
  S->CheckValue("signal-first-status", Add->SignalErrorLog(Add, NULL), 0, "first SignalErrorLog");
  UINTN First = HandlesWith(&kSignalGuid, AfterFirst);
  S->CheckCount("signal-first-handle", First, 1, "handles with the signal marker after one call");
  S->CheckValue("signal-second-status", Add->SignalErrorLog(Add, NULL), 0, "second SignalErrorLog");
  UINTN Second = HandlesWith(&kSignalGuid, AfterSecond);
  S->CheckCount("signal-second-handle", Second, 2, "handles with the signal marker after two calls");
  /* The arrays hold one and two valid handles only with these counts; otherwise the count checks
     have already reported the failure. */
  if (First == 1 && Second == 2) {
    void *Old = AfterFirst[0];
    /* LocateHandle's order is not relied on: the new handle is whichever of the two is not the old
       one. Contains then confirms that the old one still carries the marker. */
    void *New = AfterSecond[0] == Old ? AfterSecond[1] : AfterSecond[0];
    S->Check("signal-handles-distinct",
             Contains(AfterSecond, Second, Old) && New != Old && New != NULL && Old != S->DriverImageHandle &&
                 New != S->DriverImageHandle,
             "each call added a handle of its own, neither the driver's image handle");
    void *OldInterface = (void *)1;
    void *NewInterface = (void *)1;
    EFI_STATUS OldStatus = S->HandleProtocol(Old, &kSignalGuid, &OldInterface);
    EFI_STATUS NewStatus = S->HandleProtocol(New, &kSignalGuid, &NewInterface);
    S->Check("signal-marker-on-both-handles",
             OldStatus == 0 && NewStatus == 0 && OldInterface == NULL && NewInterface == NULL,
             "HandleProtocol(each handle, ErrorLogSignalMarker) with a NULL interface");
  }
}

/* Entry point for the shim. The order matters: the handed-over entries are drained before the
   appends, and those need an empty unread list to give exact counts. */
void RunClientChecks(const ClientShim *Shim) {
  S = Shim;
  ErrorLogAddProtocol *Add;
  ErrorLogAcquireProtocol *Acquire;
  EFI_DEBUG_MASK_PROTOCOL *Mask;
  CheckImageHandle(&Add, &Acquire, &Mask);
  /* A missing debug mask protocol skips its own checks but not the log checks, which do not need
     it. */
  if (Mask != NULL && Mask->GetDebugMask != NULL && Mask->SetDebugMask != NULL) {
    CheckDebugMask(Mask);
  }
  if (Add == NULL || Acquire == NULL || Add->AddErrorLog == NULL || Acquire->AcquireErrorLog == NULL) {
    /* Reported as a failed check, so that stopping early cannot look like a pass. */
    S->Check("client-protocols-usable", 0, "the remaining checks need both protocols");
    return;
  }
  CheckHandedOverDrain(Acquire);
  CheckAppendsAndFullMarker(Add, Acquire);
  CheckSignal(Add);
}
