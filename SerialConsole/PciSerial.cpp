// The serial UART's register base: the fixed base, or a PCI UART found by
// walking the bridges the build lists from bus 0. Bus numbers and bridge
// windows are earlier firmware's; the walk checks them, gives the UART's BAR
// an address when it has none, and turns on decoding and full power along
// the path. Nothing is remembered: every call walks again.
#include "PciSerial.h"

#include "PciConfig/Pci.h"
#include "SerialConsole/Uart16550.h"
#include "SerialFifoStatus.h"
#include "SerialRegisterAccess.h"
#include "Settings.h"
#include "SettingsRules.h"

#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO_SPACE 0x0001
#define PCI_COMMAND_MEMORY_SPACE 0x0002
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BAR_COUNT 6
#define PCI_BAR_IO_SPACE 0x01
#define PCI_BAR_MEMORY_MASK 0xFFFFFFF0U
#define PCI_BAR_IO_MASK 0xFFFFFFF8U

#define PCI_BRIDGE_SECONDARY_BUS 0x19
#define PCI_BRIDGE_SUBORDINATE_BUS 0x1A
#define PCI_BRIDGE_IO_BASE 0x1C
#define PCI_BRIDGE_IO_LIMIT 0x1D
#define PCI_BRIDGE_MEMORY_BASE 0x20
#define PCI_BRIDGE_MEMORY_LIMIT 0x22
#define PCI_BRIDGE_IO_BASE_UPPER 0x30
#define PCI_BRIDGE_IO_LIMIT_UPPER 0x32
#define PCI_BRIDGE_IO_32BIT 0x01
#define PCI_BRIDGE_MEMORY_WINDOW_MASK 0xFFF0

#define PCI_PM_STATE_MASK 0x0003  // 00: D0

// One entry of the list: a bridge on the path, or (the last) the UART.
struct SerialPciDevice {
  UINT8 Device;
  UINT8 Function;
  UINT16 PmControlOffset;
};

static SerialPciDevice ListEntry(UINTN Index) {
  const UINT8 *Bytes = &SettingOf(SerialPciDeviceList).Bytes[Index * SERIAL_PCI_ENTRY_SIZE];
  return {Bytes[0], Bytes[1], (UINT16)(Bytes[2] | (Bytes[3] << 8))};
}

// The list ends at the first Device of 0xFF; only that byte of the end entry
// is read. An unterminated list ends where the setting ends.
static BOOLEAN IsListEnd(UINTN Index) {
  return (BOOLEAN)(Index >= SERIAL_PCI_LIST_CAPACITY ||
                   SettingOf(SerialPciDeviceList).Bytes[Index * SERIAL_PCI_ENTRY_SIZE] == SERIAL_PCI_LIST_END);
}

static UINTN FunctionAddress(UINT8 Bus, const SerialPciDevice &Entry, UINT16 Register) {
  return PCI_LIB_ADDRESS(Bus, Entry.Device & 0x1F, Entry.Function & 0x07, Register);
}

// The decode window of the last bridge passed: I/O in 4 KB units, memory as
// address bits 31:20 in bits 15:4.
struct PciWindow {
  UINT32 Base;
  UINT32 Limit;
};

static UINT32 BridgeIoBound(UINTN Bridge, UINT16 Register, UINT16 UpperRegister) {
  UINT8 Value = PciRead8(Bridge + Register);
  UINT32 Bound = Value >> 4;
  if ((Value & PCI_BRIDGE_IO_32BIT) != 0) {
    Bound |= (UINT32)PciRead16(Bridge + UpperRegister) << 4;
  }
  return Bound;
}

static PciWindow BridgeWindow(UINTN Bridge) {
  if (SettingOf(SerialUseMmio)) {
    UINT32 Limit = PciRead16(Bridge + PCI_BRIDGE_MEMORY_LIMIT) & PCI_BRIDGE_MEMORY_WINDOW_MASK;
    UINT32 Base = PciRead16(Bridge + PCI_BRIDGE_MEMORY_BASE) & PCI_BRIDGE_MEMORY_WINDOW_MASK;
    return {Base, Limit};
  }
  UINT32 Limit = BridgeIoBound(Bridge, PCI_BRIDGE_IO_LIMIT, PCI_BRIDGE_IO_LIMIT_UPPER);
  UINT32 Base = BridgeIoBound(Bridge, PCI_BRIDGE_IO_BASE, PCI_BRIDGE_IO_BASE_UPPER);
  return {Base, Limit};
}

static UINT16 DecodeEnable(VOID) { return SettingOf(SerialUseMmio) ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE; }

// Puts the function into D0. Returns TRUE when it was in a low-power state.
static BOOLEAN SetFullPower(UINT8 Bus, const SerialPciDevice &Entry) {
  if (Entry.PmControlOffset == 0) {
    return FALSE;
  }
  UINTN PmControl = FunctionAddress(Bus, Entry, Entry.PmControlOffset);
  if ((PciRead16(PmControl) & PCI_PM_STATE_MASK) == 0) {
    return FALSE;
  }
  PciAnd16(PmControl, (UINT16)~PCI_PM_STATE_MASK);
  return TRUE;
}

UINT32 ProgramSerialBar(UINTN BarAddress, UINT32 Value, UINT32 Mask) {
  UINT32 Assigned = PciRead32(BarAddress) & Mask;
  if (Assigned != 0) {
    return Assigned;
  }
  return PciWrite32(BarAddress, Value & Mask);
}

UINTN GetSerialRegisterBase(VOID) {
  if (IsListEnd(0)) {
    return SettingOf(SerialRegisterBase);
  }

  BOOLEAN UseMmio = SettingOf(SerialUseMmio);
  UINT8 Bus = 0;
  PciWindow Window = UseMmio ? PciWindow{0x0000, 0xFFF0} : PciWindow{0x0, 0xF};
  UINTN Index = 0;
  for (; !IsListEnd(Index + 1); Index++) {
    UINTN Bridge = FunctionAddress(Bus, ListEntry(Index), 0);
    Bus = PciRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS);
    UINT8 SubordinateBus = PciRead8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS);
    if (Bus == 0 || Bus > SubordinateBus) {
      return 0;
    }
    PciWindow BridgeDecode = BridgeWindow(Bridge);
    if (BridgeDecode.Limit < BridgeDecode.Base) {
      return 0;
    }
    if (BridgeDecode.Base < Window.Base || BridgeDecode.Base > Window.Limit || BridgeDecode.Limit > Window.Limit) {
      return 0;
    }
    Window = BridgeDecode;
  }

  SerialPciDevice Uart = ListEntry(Index);
  UINT32 BarMask = UseMmio ? PCI_BAR_MEMORY_MASK : PCI_BAR_IO_MASK;
  UINTN BarAddress = 0;
  for (UINT16 Bar = 0; Bar < PCI_BAR_COUNT; Bar++) {
    UINTN Candidate = FunctionAddress(Bus, Uart, (UINT16)(PCI_BASE_ADDRESS_0 + 4 * Bar));
    BOOLEAN IsIo = (BOOLEAN)((PciRead32(Candidate) & PCI_BAR_IO_SPACE) != 0);
    if (IsIo != UseMmio) {
      BarAddress = Candidate;
      break;
    }
  }
  if (BarAddress == 0) {
    return 0;
  }

  UINT32 Base = ProgramSerialBar(BarAddress, (UINT32)SettingOf(SerialRegisterBase), BarMask);
  UINT32 WindowUnit = UseMmio ? ((Base >> 16) & PCI_BRIDGE_MEMORY_WINDOW_MASK) : (Base >> 12);
  if (WindowUnit < Window.Base || WindowUnit > Window.Limit) {
    return 0;
  }

  PciOr16(FunctionAddress(Bus, Uart, PCI_COMMAND), DecodeEnable());
  // Back from a low-power state the FIFOs are off; a UART that comes out of
  // reset in D0 may have them off as well (QEMU's PCI 16550 does). Every
  // write tests this UART's FIFO status before each chunk, so with them off
  // all output would stop before its first byte, on both console UARTs:
  // turn them on, without resetting them. A UART that leaves a low-power
  // state is not asked first.
  if (SetFullPower(Bus, Uart) || SerialFifosWantedButOff(Base)) {
    SerialRegisterWrite(Base, UartRegister::FifoControl, (UINT8)(SettingOf(SerialFifoControl) & Fcr::WrittenBits));
  }

  // The UART is enabled first, then the bridges from bus 0 outwards.
  UINT8 BridgeBus = 0;
  for (UINTN Bridge = 0; Bridge < Index; Bridge++) {
    SerialPciDevice Entry = ListEntry(Bridge);
    PciOr16(FunctionAddress(BridgeBus, Entry, PCI_COMMAND), DecodeEnable());
    SetFullPower(BridgeBus, Entry);
    BridgeBus = PciRead8(FunctionAddress(BridgeBus, Entry, PCI_BRIDGE_SECONDARY_BUS));
  }
  return Base;
}
