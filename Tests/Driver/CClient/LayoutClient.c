/*
 * The log's layout as the earlier boot phase sees it, which may be a 32-bit
 * program: the same source is built for the host (64-bit) and, by the
 * ClientLayout32 test, with gcc -m32, which compares what both print. Built
 * with LAYOUT_CLIENT_OWN_BASE_TYPES, it brings its own firmware base types.
 */
#ifdef LAYOUT_CLIENT_OWN_BASE_TYPES
#include "FirmwareBaseTypes.h"
#define ERROR_LOG_CLIENT_HAS_BASE_TYPES 1
#endif
#include "ErrorLogProtocol.h"

#include <stdio.h>

/* The numbers of the 64-bit layout. */
_Static_assert(sizeof(EFI_GUID) == 16, "layout");
_Static_assert(sizeof(ErrorLogRecord) == 24, "layout");
_Static_assert(_Alignof(ErrorLogRecord) == 4, "layout");
_Static_assert(sizeof(ErrorLogEntry) == 28, "layout");
_Static_assert(_Alignof(ErrorLogEntry) == 4, "layout");
_Static_assert(offsetof(ErrorLogEntry, SlotNumber) == 0, "layout");
_Static_assert(offsetof(ErrorLogEntry, Reserved) == 2, "layout");
_Static_assert(offsetof(ErrorLogEntry, Values) == 4, "layout");
_Static_assert(sizeof(ErrorLogBuffer) == 3592, "layout");
_Static_assert(_Alignof(ErrorLogBuffer) == 4, "layout");
_Static_assert(offsetof(ErrorLogBuffer, EmptyFlag) == 0, "layout");
_Static_assert(offsetof(ErrorLogBuffer, TotalCount) == 2, "layout");
_Static_assert(offsetof(ErrorLogBuffer, ReadIndex) == 4, "layout");
_Static_assert(offsetof(ErrorLogBuffer, WriteIndex) == 6, "layout");
_Static_assert(offsetof(ErrorLogBuffer, Slots) == 8, "layout");
_Static_assert(offsetof(ErrorLogBuffer, Slots[127].Values.Values[5]) == 3588, "layout");

#if !defined(__x86_64__)
/* The snapshot and the protocol records are 64-bit only: a 32-bit client
 * gets none of them, so their names are free here. */
typedef int ErrorLogSnapshot;
typedef int ErrorLogAddProtocol;
typedef int ErrorLogAcquireProtocol;
typedef int EFI_DEBUG_MASK_PROTOCOL;
typedef int ERROR_LOG_ADD;
#endif

#define SHOW(Expression) printf("%s %lu\n", #Expression, (unsigned long)(Expression))

/* Prints the pointer width first, then the layout, which must not depend on
 * it. */
int main(void) {
  static const EFI_GUID HobGuid = ERROR_LOG_HOB_GUID;
  const unsigned char *Byte = (const unsigned char *)&HobGuid;
  size_t Index;

  printf("pointer bits %lu\n", (unsigned long)(sizeof(void *) * 8));
  SHOW(sizeof(EFI_GUID));
  SHOW(_Alignof(EFI_GUID));
  SHOW(sizeof(ErrorLogRecord));
  SHOW(_Alignof(ErrorLogRecord));
  SHOW(sizeof(ErrorLogEntry));
  SHOW(_Alignof(ErrorLogEntry));
  SHOW(offsetof(ErrorLogEntry, SlotNumber));
  SHOW(offsetof(ErrorLogEntry, Reserved));
  SHOW(offsetof(ErrorLogEntry, Values));
  SHOW(sizeof(ErrorLogBuffer));
  SHOW(_Alignof(ErrorLogBuffer));
  SHOW(offsetof(ErrorLogBuffer, EmptyFlag));
  SHOW(offsetof(ErrorLogBuffer, TotalCount));
  SHOW(offsetof(ErrorLogBuffer, ReadIndex));
  SHOW(offsetof(ErrorLogBuffer, WriteIndex));
  SHOW(offsetof(ErrorLogBuffer, Slots));
  SHOW(offsetof(ErrorLogBuffer, Slots[1]));
  SHOW(offsetof(ErrorLogBuffer, Slots[127].Values.Values[5]));
  SHOW(ERROR_LOG_MAX_ENTRIES);
  printf("ERROR_LOG_HOB_GUID bytes");
  for (Index = 0; Index < sizeof(HobGuid); Index++) printf(" %02X", Byte[Index]);
  printf("\n");
  return 0;
}
