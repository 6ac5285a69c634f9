// The error log service inside the driver.
#pragma once

#include "ErrorLogProtocol.h"
#include "Uefi.h"

// The log taken over at entry; NULL until then.
extern ErrorLogBuffer *mErrorLogBuffer;

extern ErrorLogAddProtocol mErrorLogAddProtocol;
extern ErrorLogAcquireProtocol mErrorLogAcquireProtocol;

extern const EFI_GUID gErrorLogHobGuid;
extern const EFI_GUID gErrorLogAddProtocolGuid;
extern const EFI_GUID gErrorLogAcquireProtocolGuid;
extern const EFI_GUID gErrorLogInstalledMarkerGuid;
extern const EFI_GUID gErrorLogFullMarkerGuid;
extern const EFI_GUID gErrorLogSignalMarkerGuid;

// The ring itself. Neither operation checks its pointers or the indices.
VOID AppendErrorLogEntry(ErrorLogBuffer *Log, const ErrorLogRecord *Record);
VOID DrainErrorLog(ErrorLogBuffer *Log, ErrorLogSnapshot *Snapshot);

EFI_STATUS EFIAPI AddErrorLog(ErrorLogAddProtocol *This, UINT32 Value0, UINT32 Value1, UINT32 Value2, UINT32 Value3,
                              UINT32 Value4, UINT32 Value5);
EFI_STATUS EFIAPI SignalErrorLog(ErrorLogAddProtocol *This, VOID *Context);
EFI_STATUS EFIAPI AcquireErrorLog(ErrorLogAcquireProtocol *This, ErrorLogSnapshot *Snapshot);

EFI_STATUS EFIAPI ErrorLogServiceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// What the entry reports, after "Error log: ", when it installs nothing:
// with EFI_NOT_FOUND and with EFI_VOLUME_CORRUPTED. errlog-sim decode quotes
// the same texts.
#define ERROR_LOG_NO_HOB_TEXT "no error log HOB, nothing installed"
#define ERROR_LOG_UNUSABLE_HOB_TEXT "error log HOB too short or its indices out of range, nothing installed"
