// PCI configuration access through the legacy mechanism: the index port
// 0xCF8 and the data ports 0xCFC-0xCFF. Every access leaves 0xCF8 as it found
// it and runs its index/data sequence with interrupts off.
#include "BaseOperations.h"
#include "Debug.h"
#include "HardwareIo.h"
#include "Pci.h"

#define PCI_CONFIGURATION_ADDRESS_PORT 0xCF8
#define PCI_CONFIGURATION_DATA_PORT 0xCFC
#define PCI_CONFIGURATION_ENABLE 0x80000000U

// The line each operation's address check reports (AssertReportNames.h).
#define PCI_CF8_READ8_CHECK_LINE 128
#define PCI_CF8_OR8_CHECK_LINE 211
#define PCI_CF8_READ16_CHECK_LINE 620
#define PCI_CF8_WRITE16_CHECK_LINE 659
#define PCI_CF8_OR16_CHECK_LINE 705
#define PCI_CF8_AND16_CHECK_LINE 751

// An 8- or 16-bit access reaches only registers 0x00-0xFF, and a 16-bit one
// only an even register. The texts are the checks' expressions as reported.
#define ASSERT_PCI_ADDRESS(Address, Line, Alignment)                                \
  ASSERT_REPORT(__FILE_NAME__, Line, ((Address) & (~0xffff0ff | (Alignment))) == 0, \
                "((Address) & (~0xffff0ff | (" #Alignment "))) == 0")

// The node access control register: bus 0, device 0x18 + node, function 4.
#define NODE_ACCESS_CONTROL_DEVICE_BASE 0x18
#define NODE_ACCESS_CONTROL_FUNCTION 4
#define NODE_ACCESS_CONTROL_REGISTER 0x44
#define NODE_ACCESS_CONTROL_ENABLED 0x00000001U

enum class PciOperation { Read, Write, Or, And };

static UINT32 StandardCf8Value(UINTN Address) {
  return (UINT32)(((Address >> 4) & 0x00FFFF00) | (Address & 0xFC) | PCI_CONFIGURATION_ENABLE);
}

// The data port of an access of width T: the byte lane of the register for
// 8 and 16 bits, the whole dword for 32.
template <typename T>
static UINTN DataPort(UINTN Address) {
  if constexpr (sizeof(T) == 1) {
    return PCI_CONFIGURATION_DATA_PORT + (Address & 3);
  } else if constexpr (sizeof(T) == 2) {
    return PCI_CONFIGURATION_DATA_PORT + (Address & 2);
  } else {
    return PCI_CONFIGURATION_DATA_PORT;
  }
}

template <typename T>
static T PortRead(UINTN Port) {
  if constexpr (sizeof(T) == 1) {
    return IoRead8(Port);
  } else if constexpr (sizeof(T) == 2) {
    return IoRead16(Port);
  } else {
    return IoRead32(Port);
  }
}

template <typename T>
static T PortWrite(UINTN Port, T Value) {
  if constexpr (sizeof(T) == 1) {
    return IoWrite8(Port, Value);
  } else if constexpr (sizeof(T) == 2) {
    return IoWrite16(Port, Value);
  } else {
    return IoWrite32(Port, Value);
  }
}

// The one access sequence of every operation. Returns the value read, or
// the value written to the data port.
template <typename T, PciOperation Operation>
static T Cf8Access(UINT32 Cf8Value, UINTN Port, T Operand) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  UINT32 SavedCf8 = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, Cf8Value);
  T Result;
  if constexpr (Operation == PciOperation::Read) {
    (VOID) Operand;
    Result = PortRead<T>(Port);
  } else if constexpr (Operation == PciOperation::Write) {
    Result = PortWrite<T>(Port, Operand);
  } else if constexpr (Operation == PciOperation::Or) {
    Result = PortWrite<T>(Port, (T)(PortRead<T>(Port) | Operand));
  } else {
    Result = PortWrite<T>(Port, (T)(PortRead<T>(Port) & Operand));
  }
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, SavedCf8);
  SetInterruptState(InterruptState);
  return Result;
}

template <typename T, PciOperation Operation>
static T StandardAccess(UINTN Address, T Operand) {
  return Cf8Access<T, Operation>(StandardCf8Value(Address), DataPort<T>(Address), Operand);
}

// A 32-bit access to an extended register (0x100-0xFFF): register bits 11:8
// go into CF8 bits 27:24, and the node access control register is set to 1
// for the duration of the access, then given back its saved value.
//
// The caller's CF8 value is read before the node register is addressed and
// written back after it is restored, so the access leaves 0xCF8 as it found
// it like every other.
template <PciOperation Operation>
static UINT32 ExtendedAccess(UINTN Address, UINT32 Operand) {
  UINT32 CallerCf8 = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  UINT32 Cf8Value = StandardCf8Value(Address) | (UINT32)((Address & 0xF00) << 16);

  UINT32 NodeCf8 = GetNodeAccessControlCf8();
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, NodeCf8);
  UINT32 SavedNodeValue = IoRead32(PCI_CONFIGURATION_DATA_PORT);
  IoWrite32(PCI_CONFIGURATION_DATA_PORT, NODE_ACCESS_CONTROL_ENABLED);

  UINT32 Result = Cf8Access<UINT32, Operation>(Cf8Value, PCI_CONFIGURATION_DATA_PORT, Operand);

  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, NodeCf8);
  IoWrite32(PCI_CONFIGURATION_DATA_PORT, SavedNodeValue);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, CallerCf8);
  return Result;
}

template <PciOperation Operation>
static UINT32 Access32(UINTN Address, UINT32 Operand) {
  if ((Address & 0xF00) != 0) {
    return ExtendedAccess<Operation>(Address, Operand);
  }
  return StandardAccess<UINT32, Operation>(Address, Operand);
}

UINT32 GetNodeAccessControlCf8(VOID) {
  UINT32 Ebx;
  AsmCpuid(1, nullptr, &Ebx, nullptr, nullptr);
  UINT32 ApicId = Ebx >> 24;
  // Node: APIC ID bit 6 weighs 4, bits 5:4 give 0-3; bit 7 is not part of it.
  UINT32 Node = ((ApicId >> 6) & 1) * 4 + ((ApicId >> 4) & 3);
  return StandardCf8Value(PCI_LIB_ADDRESS(0, NODE_ACCESS_CONTROL_DEVICE_BASE + Node, NODE_ACCESS_CONTROL_FUNCTION,
                                          NODE_ACCESS_CONTROL_REGISTER));
}

UINT8 PciCf8Read8(UINTN Address) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_READ8_CHECK_LINE, 0);
  return StandardAccess<UINT8, PciOperation::Read>(Address, 0);
}

UINT8 PciCf8Or8(UINTN Address, UINT8 OrData) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_OR8_CHECK_LINE, 0);
  return StandardAccess<UINT8, PciOperation::Or>(Address, OrData);
}

UINT16 PciCf8Read16(UINTN Address) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_READ16_CHECK_LINE, 1);
  return StandardAccess<UINT16, PciOperation::Read>(Address, 0);
}

UINT16 PciCf8Write16(UINTN Address, UINT16 Data) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_WRITE16_CHECK_LINE, 1);
  return StandardAccess<UINT16, PciOperation::Write>(Address, Data);
}

UINT16 PciCf8Or16(UINTN Address, UINT16 OrData) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_OR16_CHECK_LINE, 1);
  return StandardAccess<UINT16, PciOperation::Or>(Address, OrData);
}

UINT16 PciCf8And16(UINTN Address, UINT16 AndData) {
  ASSERT_PCI_ADDRESS(Address, PCI_CF8_AND16_CHECK_LINE, 1);
  return StandardAccess<UINT16, PciOperation::And>(Address, AndData);
}

UINT32 PciCf8Read32(UINTN Address) { return Access32<PciOperation::Read>(Address, 0); }

UINT32 PciCf8Write32(UINTN Address, UINT32 Data) { return Access32<PciOperation::Write>(Address, Data); }
