#include "PciUart.h"

#include "PciConfigIo.h"
#include "PortIo.h"
#include "Report.h"

namespace {

constexpr UINT8 kCommand = 0x04;
constexpr UINT16 kCommandIoSpace = 0x0001;
constexpr UINT8 kClassCode = 0x0A;  // 16-bit: base class, sub-class
constexpr UINT16 kClassBridge = 0x0604;
constexpr UINT16 kClassSerial = 0x0700;
constexpr UINT8 kStatus = 0x06;
constexpr UINT16 kStatusCapabilities = 0x0010;
constexpr UINT8 kPrimaryBus = 0x18;
constexpr UINT8 kSecondaryBus = 0x19;
constexpr UINT8 kSubordinateBus = 0x1A;
constexpr UINT8 kIoBase = 0x1C;
constexpr UINT8 kIoLimit = 0x1D;
constexpr UINT8 kCapabilitiesPointer = 0x34;
constexpr UINT8 kCapabilityPowerManagement = 0x01;
// A capability list that has not ended after this many entries is taken as
// broken: the legacy space holds at most 48 of 4 bytes.
constexpr UINTN kMaxCapabilities = 48;
constexpr UINT8 kBar0 = 0x10;
constexpr UINT32 kBarIoSpace = 0x1;
constexpr UINT32 kBarIoMask = 0xFFFFFFFCu;

constexpr UINT16 kInterruptId = 2;   // read
constexpr UINT16 kFifoControl = 2;   // write
constexpr UINT8 kFifoStatus = 0xC0;  // IIR bits 7:6, both clear: FIFOs off
// IIR with the FIFOs on and no interrupt pending.
constexpr UINT8 kFifosOnNothingPending = 0xC1;

// The low two bits of an I/O BAR are flags, not address: 0xC001 means port 0xC000.
UINT16 UartPort(UINT32 Bar) { return (UINT16)(Bar & kBarIoMask); }

// Notes each capability of the function (ID and offset) and where its
// power management capability is, 0 when it has none.
void NoteCapabilities(QtPciFunction At, const char *What, const char *PmWhat) {
  UINT8 PmOffset = 0;
  if ((QtPciRead16(At, kStatus) & kStatusCapabilities) != 0) {
    UINT8 Offset = QtPciRead8(At, kCapabilitiesPointer) & 0xFC;
    for (UINTN Count = 0; Offset != 0 && Count < kMaxCapabilities; Count++) {
      UINT8 Id = QtPciRead8(At, Offset);
      QtNote(What, (UINT64)Offset << 8 | Id);
      if (Id == kCapabilityPowerManagement && PmOffset == 0) {
        PmOffset = Offset;
      }
      Offset = QtPciRead8(At, (UINT8)(Offset + 1)) & 0xFC;
    }
  }
  QtNote(PmWhat, PmOffset);
}

}  // namespace

PciUartFound QtPreparePciUart(const PciUartPath &Path) {
  const QtPciFunction Bridge = Path.Bridge;
  const QtPciFunction Uart = Path.Uart;
  PciUartFound Found = {};
  Found.BridgeCommand = QtPciRead16(Bridge, kCommand);
  Found.UartCommand = QtPciRead16(Uart, kCommand);
  Found.UartBar = QtPciRead32(Uart, kBar0);
  Found.AsListed = QtPciRead16(Bridge, kClassCode) == kClassBridge && QtPciRead8(Bridge, kSecondaryBus) == Uart.Bus &&
                   QtPciRead16(Uart, kClassCode) == kClassSerial && (Found.UartBar & kBarIoSpace) != 0 &&
                   UartPort(Found.UartBar) != 0;
  QtCheck("pci-uart-as-listed", Found.AsListed, Path.AsListed);
  QtNote("pci-bridge-command as the firmware left it", Found.BridgeCommand);
  QtNote("pci-bridge-bus-numbers as the firmware left them (primary, secondary, subordinate)",
         (UINT64)QtPciRead8(Bridge, kPrimaryBus) << 16 | (UINT64)QtPciRead8(Bridge, kSecondaryBus) << 8 |
             QtPciRead8(Bridge, kSubordinateBus));
  QtNote("pci-bridge-io-base-limit as the firmware left them",
         (UINT64)QtPciRead8(Bridge, kIoBase) << 8 | QtPciRead8(Bridge, kIoLimit));
  NoteCapabilities(Bridge, "pci-bridge-capability (offset, ID)", "pci-bridge-pm-capability offset");
  NoteCapabilities(Uart, "pci-uart-capability (offset, ID)", "pci-uart-pm-capability offset");
  QtNote("pci-uart-command as the firmware left it", Found.UartCommand);
  QtNote("pci-uart-bar0 as the firmware left it", Found.UartBar);
  if (!Found.AsListed) {
    return Found;
  }

  UINT16 Port = UartPort(Found.UartBar);
  UINT8 Iir = QtIn8((UINT16)(Port + kInterruptId));
  QtNote("pci-uart-iir as the firmware left it", Iir);
  QtNoteText((Iir & kFifoStatus) != 0 ? "pci-uart FIFOs on as the firmware left them: the application turns them off"
                                      : "pci-uart FIFOs off as the firmware left them");
  QtOut8((UINT16)(Port + kFifoControl), 0x00);
  QtCheckValue("pci-uart-fifos-off-before-driver", QtIn8((UINT16)(Port + kInterruptId)) & kFifoStatus, 0,
               "IIR bits 7:6 of the PCI UART before the driver starts: FIFOs off");

  QtPciWrite16(Uart, kCommand, (UINT16)(Found.UartCommand & ~kCommandIoSpace));
  QtPciWrite16(Bridge, kCommand, (UINT16)(Found.BridgeCommand & ~kCommandIoSpace));
  QtCheck(
      "pci-io-decode-off-before-driver",
      (QtPciRead16(Uart, kCommand) & kCommandIoSpace) == 0 && (QtPciRead16(Bridge, kCommand) & kCommandIoSpace) == 0,
      "I/O decode off in the UART's and the bridge's Command registers before the driver starts");
  return Found;
}

void QtCheckPciUart(const PciUartPath &Path, const PciUartFound &Firmware) {
  const QtPciFunction Bridge = Path.Bridge;
  const QtPciFunction Uart = Path.Uart;
  if (!Firmware.AsListed) {
    QtCheck("pci-uart-command", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-bridge-command", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-uart-bar-kept", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-uart-fifos-on", 0, "the PCI UART was not where the board's list says");
    return;
  }
  QtCheckValue("pci-uart-command", QtPciRead16(Uart, kCommand), Firmware.UartCommand | kCommandIoSpace,
               "the UART's Command register: I/O decode on, the other bits as the firmware left them");
  QtCheckValue("pci-bridge-command", QtPciRead16(Bridge, kCommand), Firmware.BridgeCommand | kCommandIoSpace,
               "the bridge's Command register: I/O decode on, the other bits as the firmware left them");
  QtCheckValue("pci-uart-bar-kept", QtPciRead32(Uart, kBar0), Firmware.UartBar,
               "the UART's BAR 0: the address the firmware gave it");
  // Read with the decode the driver turned on; a UART not decoding reads
  // 0xFF, which this value tells apart.
  QtCheckValue("pci-uart-fifos-on", QtIn8((UINT16)(UartPort(Firmware.UartBar) + kInterruptId)), kFifosOnNothingPending,
               "IIR of the PCI UART after the driver's start: FIFOs on, no interrupt pending");
}
