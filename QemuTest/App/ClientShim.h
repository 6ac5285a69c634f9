/*
 * What the test application hands to the client: the driver's image handle,
 * the few boot services a client calls (the firmware's own functions, with
 * their firmware signatures), what the application left in the log HOB, and
 * the application's reporting. Valid C and C++; needs only the client header.
 */
#ifndef QEMU_TEST_CLIENT_SHIM_H_
#define QEMU_TEST_CLIENT_SHIM_H_

#include "ErrorLogProtocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLIENT_EVT_NOTIFY_SIGNAL 0x00000200U
#define CLIENT_TPL_CALLBACK ((UINTN)8)
#define CLIENT_BY_REGISTER_NOTIFY 1
#define CLIENT_BY_PROTOCOL 2
#define CLIENT_EFI_BUFFER_TOO_SMALL (0x8000000000000000ULL | 5)
#define CLIENT_EFI_NOT_FOUND (0x8000000000000000ULL | 14)

typedef void(EFIAPI *CLIENT_EVENT_NOTIFY)(void *Event, void *Context);

typedef struct {
  void *DriverImageHandle;

  EFI_STATUS(EFIAPI *HandleProtocol)(void *Handle, const EFI_GUID *Protocol, void **Interface);
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, UINTN NotifyTpl, CLIENT_EVENT_NOTIFY NotifyFunction,
                                  void *NotifyContext, void **Event);
  EFI_STATUS(EFIAPI *CloseEvent)(void *Event);
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, void *Event, void **Registration);
  /* SearchType: CLIENT_BY_REGISTER_NOTIFY or CLIENT_BY_PROTOCOL. */
  EFI_STATUS(EFIAPI *LocateHandle)(UINT32 SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                   UINTN *BufferSize, void **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);

  /* The unread entries the handed-over log holds, oldest first, and its
   * TotalCount. */
  const ErrorLogRecord *HandedOver;
  UINTN HandedOverCount;
  UINT16 HandedOverTotalCount;
  /* The debug mask the driver must start with, and the name and text of
   * the check that says so: the CMOS level the application wrote, for the
   * image as built; the level patched into the image's data, for a copy
   * that errlog-sim image changed. */
  UINTN ExpectedDebugMask;
  const char *DebugMaskCheck;
  const char *DebugMaskWhat;

  void (*Check)(const char *Name, int Passed, const char *What);
  /* Pass when Got == Expected; CheckValue shows the values in hex, CheckCount
   * (a count, a size, an index) in decimal. So do Note and NoteCount. */
  void (*CheckValue)(const char *Name, UINT64 Got, UINT64 Expected, const char *What);
  void (*CheckCount)(const char *Name, UINT64 Got, UINT64 Expected, const char *What);
  void (*Note)(const char *What, UINT64 Value);
  void (*NoteCount)(const char *What, UINT64 Value);
} ClientShim;

/* Runs every client check; each one reports through Shim->Check*. */
void RunClientChecks(const ClientShim *Shim);

#ifdef __cplusplus
}
#endif

#endif /* QEMU_TEST_CLIENT_SHIM_H_ */
