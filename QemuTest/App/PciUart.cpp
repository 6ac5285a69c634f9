/*
 * Works in two halves around the driver's start: the first records what the firmware set up and
 * then undoes part of it, the second checks that it has been given back. The PciUartFound record
 * links them, supplying both the expected values and the UART's port. The UART's registers have to
 * be handled before I/O decode goes off, because its ports stop answering then. On a machine that
 * does not match, nothing is changed and the second half reports its checks as failed.
 */
#include "PciUart.h"

#include "PciConfigIo.h"
#include "PortIo.h"
#include "Report.h"

namespace {

constexpr QtPciFunction kBridge = {0, 5, 0};
constexpr QtPciFunction kUart = {1, 1, 0};

constexpr UINT8 kCommand = 0x04;
constexpr UINT16 kCommandIoSpace = 0x0001;
constexpr UINT8 kClassCode = 0x0A;  // 16-bit: base class, sub-class
// The 16-bit read has the base class in its high byte: 0x06 and 0x04 give 0x0604.
constexpr UINT16 kClassBridge = 0x0604;
constexpr UINT16 kClassSerial = 0x0700;
constexpr UINT8 kSecondaryBus = 0x19;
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

}  // namespace

PciUartFound QtPreparePciUart() {
  PciUartFound Found = {};
  Found.BridgeCommand = QtPciRead16(kBridge, kCommand);
  Found.UartCommand = QtPciRead16(kUart, kCommand);
  Found.UartBar = QtPciRead32(kUart, kBar0);
  // An absent function reads as all ones, which matches neither class code. The secondary bus must
  // be the one kUart names, or configuration reads for the UART would not go through this bridge.
  Found.AsListed = QtPciRead16(kBridge, kClassCode) == kClassBridge &&
                   QtPciRead8(kBridge, kSecondaryBus) == kUart.Bus && QtPciRead16(kUart, kClassCode) == kClassSerial &&
                   (Found.UartBar & kBarIoSpace) != 0 && UartPort(Found.UartBar) != 0;
  QtCheck("pci-uart-as-listed", Found.AsListed,
          "a PCI-to-PCI bridge at 00:05.0 with secondary bus 1, a serial controller at 01:01.0 with an I/O BAR 0 "
          "that has an address");
  QtNote("pci-bridge-command as the firmware left it", Found.BridgeCommand);
  QtNote("pci-uart-command as the firmware left it", Found.UartCommand);
  QtNote("pci-uart-bar0 as the firmware left it", Found.UartBar);
  // Without a confirmed I/O BAR, the port writes below could hit some other device.
  if (!Found.AsListed) {
    return Found;
  }

  UINT16 Port = UartPort(Found.UartBar);
  UINT8 Iir = QtIn8((UINT16)(Port + kInterruptId));
  QtNote("pci-uart-iir as the firmware left it", Iir);
  QtNoteText((Iir & kFifoStatus) != 0 ? "pci-uart FIFOs on as the firmware left them: the application turns them off"
                                      : "pci-uart FIFOs off as the firmware left them");
  // The same offset is FIFO control when written and interrupt identification when read, so the
  // read-back below shows whether the write took effect.
  QtOut8((UINT16)(Port + kFifoControl), 0x00);
  QtCheckValue("pci-uart-fifos-off-before-driver", QtIn8((UINT16)(Port + kInterruptId)) & kFifoStatus, 0,
               "IIR bits 7:6 of the PCI UART before the driver starts: FIFOs off");

  // Only the I/O bit is cleared, and the access is 16 bits wide so that the Status register in the
  // upper half of the dword is not written.
  QtPciWrite16(kUart, kCommand, (UINT16)(Found.UartCommand & ~kCommandIoSpace));
  QtPciWrite16(kBridge, kCommand, (UINT16)(Found.BridgeCommand & ~kCommandIoSpace));
  // Configuration accesses work without I/O decode, so both registers can still be read. If a bit
  // stayed set here, finding it set after the start would say nothing about the driver.
  QtCheck(
      "pci-io-decode-off-before-driver",
      (QtPciRead16(kUart, kCommand) & kCommandIoSpace) == 0 && (QtPciRead16(kBridge, kCommand) & kCommandIoSpace) == 0,
      "I/O decode off in the UART's and the bridge's Command registers before the driver starts");
  return Found;
}

void QtCheckPciUart(const PciUartFound &Firmware) {
  // The same check names are still reported, so these results show up as failures rather than as
  // missing lines.
  if (!Firmware.AsListed) {
    QtCheck("pci-uart-command", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-bridge-command", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-uart-bar-kept", 0, "the PCI UART was not where the board's list says");
    QtCheck("pci-uart-fifos-on", 0, "the PCI UART was not where the board's list says");
    return;
  }
  // The expected value adds the I/O bit to what was recorded: 0x0006 and 0x0007 both lead to
  // 0x0007.
  QtCheckValue("pci-uart-command", QtPciRead16(kUart, kCommand), Firmware.UartCommand | kCommandIoSpace,
               "the UART's Command register: I/O decode on, the other bits as the firmware left them");
  QtCheckValue("pci-bridge-command", QtPciRead16(kBridge, kCommand), Firmware.BridgeCommand | kCommandIoSpace,
               "the bridge's Command register: I/O decode on, the other bits as the firmware left them");
  QtCheckValue("pci-uart-bar-kept", QtPciRead32(kUart, kBar0), Firmware.UartBar,
               "the UART's BAR 0: the address the firmware gave it");
  // Read with the decode the driver turned on; a UART not decoding reads
  // 0xFF, which this value tells apart.
  QtCheckValue("pci-uart-fifos-on", QtIn8((UINT16)(UartPort(Firmware.UartBar) + kInterruptId)), kFifosOnNothingPending,
               "IIR of the PCI UART after the driver's start: FIFOs on, no interrupt pending");
}
