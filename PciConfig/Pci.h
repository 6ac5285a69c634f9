// PCI configuration access. An address is bus << 20 | device << 15 |
// function << 12 | register, with a 12-bit register offset.
#pragma once

#include "Base.h"

#define PCI_LIB_ADDRESS(Bus, Device, Function, Register)                                             \
  (((UINTN)((Bus)&0xFF) << 20) | ((UINTN)((Device)&0x1F) << 15) | ((UINTN)((Function)&0x07) << 12) | \
   (UINTN)((Register)&0xFFF))

UINT8 PciCf8Read8(UINTN Address);
UINT8 PciCf8Or8(UINTN Address, UINT8 OrData);
UINT16 PciCf8Read16(UINTN Address);
UINT16 PciCf8Write16(UINTN Address, UINT16 Data);
UINT16 PciCf8Or16(UINTN Address, UINT16 OrData);
UINT16 PciCf8And16(UINTN Address, UINT16 AndData);
UINT32 PciCf8Read32(UINTN Address);
UINT32 PciCf8Write32(UINTN Address, UINT32 Data);

// The CF8 value of this processor's node access control register, which
// opens the extended registers (0x100-0xFFF) to configuration cycles.
UINT32 GetNodeAccessControlCf8(VOID);

// The generic layer: each forwards to the CF8 operation of its kind.
UINT8 PciRead8(UINTN Address);
UINT8 PciOr8(UINTN Address, UINT8 OrData);
UINT16 PciRead16(UINTN Address);
UINT16 PciWrite16(UINTN Address, UINT16 Data);
UINT16 PciOr16(UINTN Address, UINT16 OrData);
UINT16 PciAnd16(UINTN Address, UINT16 AndData);
UINT32 PciRead32(UINTN Address);
UINT32 PciWrite32(UINTN Address, UINT32 Data);
