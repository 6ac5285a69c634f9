/*
 * Platform error log: the protocols other drivers use to append entries to
 * the log and drain it, the marker protocols the service installs, and the
 * binding layout of the log that the earlier boot phase hands over in a GUID
 * HOB. Valid C (C11) and C++; self-contained, so a client needs only this
 * header.
 *
 * Every offset and width here is shared with separately built firmware
 * modules and must not change.
 *
 * Base types. The header uses UINT16, UINT32, UINT64, UINTN, EFI_STATUS,
 * EFI_GUID and EFIAPI, and by default defines them itself, with the widths
 * of <stdint.h>. A client whose own headers already define them (a firmware
 * tree's base header, which may define UINT64 as unsigned long long where
 * uint64_t is unsigned long, as on 64-bit Linux) includes those headers
 * first and defines ERROR_LOG_CLIENT_HAS_BASE_TYPES before this header:
 *
 *   #include <its own base header>
 *   #define ERROR_LOG_CLIENT_HAS_BASE_TYPES 1
 *   #include "ErrorLogProtocol.h"
 *
 * The header then defines none of the seven and uses the client's. Without
 * the macro, a client's base header that disagrees with <stdint.h> does not
 * compile next to this one (conflicting typedefs). The header's own copies
 * are the same types as this project's Platform/Include/Base.h, which defines
 * the macro for the driver's own sources; with its EFI_GUID the header
 * defines EFI_GUID_DEFINED, which Base.h checks, so either may come first.
 *
 * The debug mask protocol. A client whose firmware headers declare
 * EFI_DEBUG_MASK_PROTOCOL themselves (the record, its two member types
 * EFI_GET_DEBUG_MASK and EFI_SET_DEBUG_MASK, and EFI_DEBUG_MASK_PROTOCOL_GUID)
 * includes those first and defines ERROR_LOG_CLIENT_HAS_DEBUG_MASK_PROTOCOL
 * before this header, which then declares none of the four; its checks of the
 * record's size and member offsets (Revision, GetDebugMask, SetDebugMask) hold
 * the client's declaration instead. Without the macro the two declarations of
 * the record clash.
 *
 * 32-bit clients. The log's layout (ErrorLogRecord, ErrorLogEntry,
 * ErrorLogBuffer: the data of the log HOB) and the GUIDs are the same for a
 * 32-bit x86 compiler, so the earlier boot phase may be a 32-bit program
 * (gcc -m32). The protocol records hold pointers and EFIAPI (x64 ms_abi)
 * function pointers and exist only in 64-bit firmware: they and the drain's
 * snapshot are declared for x86-64 compilers (__x86_64__ or _M_X64) only,
 * and a 32-bit client gets the layout alone. There the header's own UINTN
 * is 32 bits wide, as in IA32 firmware, and it defines no EFIAPI, which the
 * layout does not use.
 */
#ifndef ERROR_LOG_PROTOCOL_H_
#define ERROR_LOG_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(_M_X64)
#define ERROR_LOG_X64 1
#endif

#ifndef ERROR_LOG_CLIENT_HAS_BASE_TYPES
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN; /* the width of a pointer, as in firmware */
typedef UINTN EFI_STATUS;
#ifndef EFI_GUID_DEFINED
#define EFI_GUID_DEFINED 1
#endif
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  uint8_t Data4[8];
} EFI_GUID;
#if defined(ERROR_LOG_X64) && !defined(EFIAPI)
#define EFIAPI __attribute__((ms_abi))
#endif
#endif

#ifdef __cplusplus
#define ERROR_LOG_STATIC_ASSERT(Condition) static_assert(Condition, "binding layout")
#else
#define ERROR_LOG_STATIC_ASSERT(Condition) _Static_assert(Condition, "binding layout")
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ERROR_LOG_MAX_ENTRIES 128

/* Name of the GUID HOB whose data is the ErrorLogBuffer. */
#define ERROR_LOG_HOB_GUID \
  {0xACE4C26A, 0x4A31, 0x4861, {0x8E, 0xF9, 0xDA, 0xD0, 0x7C, 0xFD, 0x39, 0x1F}}
#define ERROR_LOG_ADD_PROTOCOL_GUID \
  {0x79A128FB, 0xF8EA, 0x47C1, {0x86, 0x05, 0x30, 0xB5, 0xFD, 0xC2, 0x6A, 0xA1}}
#define ERROR_LOG_ACQUIRE_PROTOCOL_GUID \
  {0x7EF3F75C, 0xAE1F, 0x46FC, {0x87, 0x86, 0x0E, 0xB4, 0xF2, 0x81, 0xB2, 0x3D}}
/* Markers, installed with a NULL interface. */
#define ERROR_LOG_INSTALLED_MARKER_GUID \
  {0x576732AE, 0xA8FD, 0x4EE2, {0xAE, 0x42, 0x29, 0x8E, 0xCF, 0xD5, 0xAD, 0x3A}}
#define ERROR_LOG_FULL_MARKER_GUID \
  {0x38C2BD90, 0x7BAC, 0x47F2, {0xB7, 0x25, 0x04, 0x09, 0xAD, 0x7B, 0x8D, 0xE8}}
#define ERROR_LOG_SIGNAL_MARKER_GUID \
  {0x8444F699, 0xDB97, 0x4F27, {0xB1, 0x01, 0x3B, 0x7B, 0x88, 0x9A, 0xB9, 0xD8}}
#ifndef ERROR_LOG_CLIENT_HAS_DEBUG_MASK_PROTOCOL
/* The debug mask protocol, on the driver's image handle. */
#define EFI_DEBUG_MASK_PROTOCOL_GUID \
  {0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}}
#endif

/* The six values of one entry, stored and returned verbatim. */
typedef struct {
  UINT32 Values[6];
} ErrorLogRecord;

/* One slot of the ring. */
typedef struct {
  UINT16 SlotNumber; /* the slot's own index, written by the first 128 appends after each TotalCount wrap */
  UINT16 Reserved;   /* neither read nor written by the service */
  ErrorLogRecord Values;
} ErrorLogEntry;

/* The log: the data of the GUID HOB named ERROR_LOG_HOB_GUID. */
typedef struct {
  UINT16 EmptyFlag;  /* 1: every stored entry has been read */
  UINT16 TotalCount; /* entries ever appended, modulo 65536 */
  UINT16 ReadIndex;  /* slot of the oldest unread entry */
  UINT16 WriteIndex; /* slot the next append writes */
  ErrorLogEntry Slots[ERROR_LOG_MAX_ENTRIES];
} ErrorLogBuffer;

/* The layout, the same for 32-bit and 64-bit compilers. */
ERROR_LOG_STATIC_ASSERT(sizeof(EFI_GUID) == 16);
ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogRecord) == 24);
ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogEntry) == 28);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogEntry, Reserved) == 2);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogEntry, Values) == 4);
ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogBuffer) == 3592);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogBuffer, TotalCount) == 2);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogBuffer, ReadIndex) == 4);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogBuffer, WriteIndex) == 6);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogBuffer, Slots) == 8);

#ifdef ERROR_LOG_X64

/* What a drain returns: EntryCount entries, oldest first; later bytes zero. */
typedef struct {
  UINT32 EntryCount;
  ErrorLogRecord Entries[ERROR_LOG_MAX_ENTRIES];
} ErrorLogSnapshot;

typedef struct ErrorLogAddProtocol ErrorLogAddProtocol;
typedef struct ErrorLogAcquireProtocol ErrorLogAcquireProtocol;

/* Appends one entry. The ring is updated with interrupts off and the
 * interrupt flag put back as it was found; the TPL is not touched. The append
 * that makes TotalCount 128 then installs ErrorLogFullMarker on a new handle,
 * at the caller's TPL. */
typedef EFI_STATUS(EFIAPI *ERROR_LOG_ADD)(ErrorLogAddProtocol *This, UINT32 Value0, UINT32 Value1,
                                          UINT32 Value2, UINT32 Value3, UINT32 Value4, UINT32 Value5);
/* Installs ErrorLogSignalMarker on a new handle. Context is not used. */
typedef EFI_STATUS(EFIAPI *ERROR_LOG_SIGNAL)(ErrorLogAddProtocol *This, void *Context);
/* Drains every unread entry into *Snapshot (3076 writable bytes), with
 * interrupts off and the interrupt flag put back as it was found. */
typedef EFI_STATUS(EFIAPI *ERROR_LOG_ACQUIRE)(ErrorLogAcquireProtocol *This, ErrorLogSnapshot *Snapshot);

struct ErrorLogAddProtocol {
  UINT64 Revision;
  ERROR_LOG_ADD AddErrorLog;
  ERROR_LOG_SIGNAL SignalErrorLog;
};

struct ErrorLogAcquireProtocol {
  UINT64 Revision;
  ERROR_LOG_ACQUIRE AcquireErrorLog;
};

#ifndef ERROR_LOG_CLIENT_HAS_DEBUG_MASK_PROTOCOL
typedef struct EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
typedef EFI_STATUS(EFIAPI *EFI_SET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);

/* The debug mask protocol record (revision 0x10000). */
struct EFI_DEBUG_MASK_PROTOCOL {
  int64_t Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};
#endif

ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogSnapshot) == 3076);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogSnapshot, Entries) == 4);
ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogAddProtocol) == 24);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogAddProtocol, AddErrorLog) == 8);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogAddProtocol, SignalErrorLog) == 16);
ERROR_LOG_STATIC_ASSERT(sizeof(ErrorLogAcquireProtocol) == 16);
ERROR_LOG_STATIC_ASSERT(offsetof(ErrorLogAcquireProtocol, AcquireErrorLog) == 8);
ERROR_LOG_STATIC_ASSERT(sizeof(EFI_DEBUG_MASK_PROTOCOL) == 24);
ERROR_LOG_STATIC_ASSERT(offsetof(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask) == 8);
ERROR_LOG_STATIC_ASSERT(offsetof(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask) == 16);

#endif /* ERROR_LOG_X64 */

#ifdef __cplusplus
}
#endif

#endif /* ERROR_LOG_PROTOCOL_H_ */
