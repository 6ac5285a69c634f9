/*
 * The debug mask protocol the way a firmware tree's own headers declare it,
 * for the client that brings its own: written for these tests from the
 * protocol's binding layout, not taken from any firmware package. The record
 * has another tag than the error log header's, and the GUID macro is spelt
 * otherwise, so that both declarations in one unit clash unless the client
 * tells the header.
 */
#ifndef TEST_FIRMWARE_DEBUG_MASK_H_
#define TEST_FIRMWARE_DEBUG_MASK_H_

#include "FirmwareBaseTypes.h"

#define EFI_DEBUG_MASK_PROTOCOL_GUID \
  { 0x4c8a2451, 0xc207, 0x405b, { 0x96, 0x94, 0x99, 0xea, 0x13, 0x25, 0x13, 0x41 } }

typedef struct FirmwareDebugMaskProtocol EFI_DEBUG_MASK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_GET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask);
typedef EFI_STATUS(EFIAPI *EFI_SET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);

struct FirmwareDebugMaskProtocol {
  INT64 Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};

#endif /* TEST_FIRMWARE_DEBUG_MASK_H_ */
