// The generic PCI layer: each operation forwards to the CF8 mechanism.
#include "Pci.h"

UINT8 PciRead8(UINTN Address) { return PciCf8Read8(Address); }
UINT8 PciOr8(UINTN Address, UINT8 OrData) { return PciCf8Or8(Address, OrData); }
UINT16 PciRead16(UINTN Address) { return PciCf8Read16(Address); }
UINT16 PciWrite16(UINTN Address, UINT16 Data) { return PciCf8Write16(Address, Data); }
UINT16 PciOr16(UINTN Address, UINT16 OrData) { return PciCf8Or16(Address, OrData); }
UINT16 PciAnd16(UINTN Address, UINT16 AndData) { return PciCf8And16(Address, AndData); }
UINT32 PciRead32(UINTN Address) { return PciCf8Read32(Address); }
UINT32 PciWrite32(UINTN Address, UINT32 Data) { return PciCf8Write32(Address, Data); }
