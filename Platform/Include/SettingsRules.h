// Setting values the driver cannot run with. The image build checks its own
// values against these rules at compile time (Module/ImageSettingChecks.cpp);
// the tools refuse a board file or a scenario that sets such a value, naming
// the setting.
#pragma once

#include "Base.h"
#include "Settings.h"

// Bits of SerialFifoControl that choose the transmit FIFO's depth.
#define SETTING_FCR_FIFO_ENABLE 0x01
#define SETTING_FCR_FIFO_64_BYTE 0x20

// Bytes written per FIFO fill: 1 without FIFOs, 16, or the extended size
// when the 64-byte mode is on. 0 would make every write loop for ever.
constexpr UINT32 SerialChunkSize(UINT8 FifoControl, UINT32 ExtendedTxFifoSize) {
  if ((FifoControl & SETTING_FCR_FIFO_ENABLE) == 0) {
    return 1;
  }
  if ((FifoControl & SETTING_FCR_FIFO_64_BYTE) == 0) {
    return 16;
  }
  return ExtendedTxFifoSize;
}

#define SERIAL_PCI_LIST_END 0xFF
#define SERIAL_PCI_ENTRY_SIZE 4
#define SERIAL_PCI_LIST_CAPACITY (sizeof(SerialPciDeviceListType) / SERIAL_PCI_ENTRY_SIZE)

// One entry of SerialPciDeviceList: a device and function on the bus the
// entry before leads to (the first on bus 0), and the offset of its power
// management control register (0: none).
struct SerialPciEntry {
  UINT8 Device;
  UINT8 Function;
  UINT16 PmOffset;
};

// SerialPciDeviceList holding `Count` entries (at most its capacity), ended
// by SERIAL_PCI_LIST_END where there is room; the bytes after the end are 0.
constexpr SerialPciDeviceListType EncodeSerialPciDeviceList(const SerialPciEntry *Entries, UINTN Count) {
  SerialPciDeviceListType List{};
  for (UINTN Entry = 0; Entry < Count && Entry < SERIAL_PCI_LIST_CAPACITY; Entry++) {
    UINT8 *Bytes = &List.Bytes[Entry * SERIAL_PCI_ENTRY_SIZE];
    Bytes[0] = Entries[Entry].Device;
    Bytes[1] = Entries[Entry].Function;
    Bytes[2] = (UINT8)Entries[Entry].PmOffset;
    Bytes[3] = (UINT8)(Entries[Entry].PmOffset >> 8);
  }
  if (Count < SERIAL_PCI_LIST_CAPACITY) {
    List.Bytes[Count * SERIAL_PCI_ENTRY_SIZE] = SERIAL_PCI_LIST_END;
  }
  return List;
}

enum class PciListFault : UINT8 { None, DeviceTooLarge, FunctionTooLarge, PmOffsetOdd, PmOffsetTooLarge };

struct PciListCheck {
  PciListFault Fault;
  UINTN Entry;  // the first entry at fault
};

// Every entry before the end must name a device and a function that fit
// their bits, and a power-management offset that the 16-bit configuration
// access takes: even and below 0x100 (0: none).
constexpr PciListCheck CheckSerialPciDeviceList(const SerialPciDeviceListType &List) {
  for (UINTN Entry = 0; Entry < SERIAL_PCI_LIST_CAPACITY; Entry++) {
    const UINT8 *Bytes = &List.Bytes[Entry * SERIAL_PCI_ENTRY_SIZE];
    if (Bytes[0] == SERIAL_PCI_LIST_END) {
      break;
    }
    const UINT16 PmOffset = (UINT16)(Bytes[2] | (Bytes[3] << 8));
    if (Bytes[0] > 0x1F) {
      return {PciListFault::DeviceTooLarge, Entry};
    }
    if (Bytes[1] > 0x07) {
      return {PciListFault::FunctionTooLarge, Entry};
    }
    if ((PmOffset & 1) != 0) {
      return {PciListFault::PmOffsetOdd, Entry};
    }
    if (PmOffset >= 0x100) {
      return {PciListFault::PmOffsetTooLarge, Entry};
    }
  }
  return {PciListFault::None, 0};
}

// Below this, a failed check's own report (up to about 100 characters) is
// longer than the limit: the string length check would fail inside the
// report of its own failure, without end.
#define SETTING_ASCII_LIMIT_LOWEST 128

constexpr BOOLEAN AsciiLimitUsable(UINT32 Limit) {
  return (BOOLEAN)(Limit == 0 || Limit >= SETTING_ASCII_LIMIT_LOWEST);
}
