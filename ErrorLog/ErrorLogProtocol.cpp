// The error log's protocols and markers.
//
// Calls on the log must not overlap, and a notification can interrupt a call
// in progress: the firmware runs notifications from its timer interrupt. Each
// operation on the ring runs with interrupts off and puts the interrupt flag
// back as it found it. The members take no lock, leave the TPL alone and make
// no boot-service call around the ring, so a caller that had interrupts off
// (an exception handler) gets them back off, and no notification runs inside
// a member's ring operation. Marker installations stay outside that section,
// at the caller's TPL, since notification functions run inside them.
#include "BaseOperations.h"
#include "ErrorLog.h"
#include "Platform/Include/ServiceTables.h"

MODULE_GLOBAL ErrorLogBuffer *mErrorLogBuffer = nullptr;

const EFI_GUID gErrorLogHobGuid = ERROR_LOG_HOB_GUID;
const EFI_GUID gErrorLogAddProtocolGuid = ERROR_LOG_ADD_PROTOCOL_GUID;
const EFI_GUID gErrorLogAcquireProtocolGuid = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
const EFI_GUID gErrorLogInstalledMarkerGuid = ERROR_LOG_INSTALLED_MARKER_GUID;
const EFI_GUID gErrorLogFullMarkerGuid = ERROR_LOG_FULL_MARKER_GUID;
const EFI_GUID gErrorLogSignalMarkerGuid = ERROR_LOG_SIGNAL_MARKER_GUID;

MODULE_GLOBAL ErrorLogAddProtocol mErrorLogAddProtocol = {0, AddErrorLog, SignalErrorLog};
MODULE_GLOBAL ErrorLogAcquireProtocol mErrorLogAcquireProtocol = {0, AcquireErrorLog};

// Installs a marker on a new handle.
static EFI_STATUS InstallMarker(const EFI_GUID *Marker) {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, Marker, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS EFIAPI AddErrorLog(ErrorLogAddProtocol *This, UINT32 Value0, UINT32 Value1, UINT32 Value2, UINT32 Value3,
                              UINT32 Value4, UINT32 Value5) {
  (VOID) This;
  ErrorLogRecord Record = {{Value0, Value1, Value2, Value3, Value4, Value5}};

  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  AppendErrorLogEntry(mErrorLogBuffer, &Record);
  UINT16 TotalCount = mErrorLogBuffer->TotalCount;
  SetInterruptState(InterruptState);

  // The marker follows the count of appended entries, not the full state.
  if (TotalCount == ERROR_LOG_MAX_ENTRIES) {
    return InstallMarker(&gErrorLogFullMarkerGuid);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalErrorLog(ErrorLogAddProtocol *This, VOID *Context) {
  (VOID) This;
  (VOID) Context;
  return InstallMarker(&gErrorLogSignalMarkerGuid);
}

EFI_STATUS EFIAPI AcquireErrorLog(ErrorLogAcquireProtocol *This, ErrorLogSnapshot *Snapshot) {
  (VOID) This;
  // The drain writes 3076 bytes through the pointer; without one it would
  // write at address 0.
  if (Snapshot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  DrainErrorLog(mErrorLogBuffer, Snapshot);
  SetInterruptState(InterruptState);
  return EFI_SUCCESS;
}
