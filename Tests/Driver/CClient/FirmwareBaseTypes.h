/*
 * Base types the way a firmware tree's own base header defines them, for
 * the clients that bring their own: written for these tests, not taken from
 * any firmware package. They differ from the error log header's copies where
 * firmware differs from <stdint.h>: UINT64 is unsigned long long (uint64_t
 * is unsigned long on 64-bit Linux), and EFI_GUID is another name of GUID.
 */
#ifndef TEST_FIRMWARE_BASE_TYPES_H_
#define TEST_FIRMWARE_BASE_TYPES_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef long long INT64;
#if defined(__x86_64__)
typedef UINT64 UINTN;
#define EFIAPI __attribute__((ms_abi))
#else
typedef UINT32 UINTN;
#define EFIAPI
#endif
typedef UINTN EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;

#endif /* TEST_FIRMWARE_BASE_TYPES_H_ */
