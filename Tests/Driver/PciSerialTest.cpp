// Finding the serial UART behind PCI bridges: the checks that return 0, the
// BAR scan and assignment, the power and decode enables in their order, and
// a serial write that walks once per call and once per chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "SerialConsole/PciSerial.h"
#include "SerialConsole/SerialPort.h"
#include "SettingsRules.h"
#include "Sim/Machine/PciHost.h"
#include "Sim/Testbed.h"

namespace {

using sim::PciBar;

class PciSerial : public ::testing::Test {
 protected:
  PciSerial() {
    pci_ = std::make_shared<sim::PciHost>(bed_.GetMachine().GetCpu());
    bed_.GetMachine().SetPci(pci_);
  }
  void List(std::vector<SerialPciEntry> entries) {
    gBuildSettings.SerialPciDeviceList = EncodeSerialPciDeviceList(entries.data(), entries.size());
  }
  // A bridge at (bus, dev 1 + bus) leading to `secondary`, with an I/O window.
  sim::PciFunction &Bridge(uint8_t bus, uint8_t device, uint8_t secondary, uint32_t ioBase, uint32_t ioLimit) {
    return pci_->AddBridge(bus, device, 0).SetBusNumbers(bus, secondary, secondary).SetIoWindow(ioBase, ioLimit, false);
  }
  // Command register writes in order, as "bus:dev".
  std::vector<std::string> CommandWrites() {
    std::vector<std::string> order;
    for (const sim::PciConfigAccess &a : pci_->ConfigLog()) {
      if (a.write && a.offset == 0x04) order.push_back(std::to_string(a.bus) + ":" + std::to_string(a.device));
    }
    return order;
  }

  sim::Testbed bed_;
  std::shared_ptr<sim::PciHost> pci_;
};

TEST_F(PciSerial, EmptyListGivesTheFixedBaseWithoutConfigurationAccess) {
  EXPECT_EQ(GetSerialRegisterBase(), 0x3F8u);
  gBuildSettings.SerialRegisterBase = 0x2F8;
  EXPECT_EQ(GetSerialRegisterBase(), 0x2F8u);
  EXPECT_EQ(bed_.GetMachine().GetIoBus().AccessesByDevice().count("pci"), 0u);
}

TEST_F(PciSerial, UartOnBusZeroInTheIoForm) {
  const struct {
    const char *name;
    std::vector<PciBar> bars;
    UINTN base;
  } cases[] = {
      {"I/O BAR inside the first 64 KB", {PciBar::Io(0xE000, 8)}, 0xE000},
      {"I/O BAR at 0x10000", {PciBar::Io(0x10000, 8)}, 0},
      {"memory BAR 0, I/O BAR 1", {PciBar::Memory32(0xF0000000, 0x1000), PciBar::Io(0xE000, 8)}, 0xE000},
      {"I/O BAR without an address", {PciBar::Io(0, 8)}, 0x3F8},
      {"no I/O BAR", {PciBar::Memory32(0xF0000000, 0x1000)}, 0},
  };
  for (const auto &c : cases) {
    sim::Testbed bed;
    auto pci = std::make_shared<sim::PciHost>(bed.GetMachine().GetCpu());
    bed.GetMachine().SetPci(pci);
    List({{5, 0, 0}});
    auto &uart = pci->AddFunction(0, 5, 0);
    for (unsigned i = 0; i < c.bars.size(); i++) uart.SetBar(i, c.bars[i]);
    uint32_t bar1Before = uart.Config32(0x14);
    EXPECT_EQ(GetSerialRegisterBase(), c.base) << c.name;
    if (c.base != 0) EXPECT_EQ(uart.Config16(0x04) & 0x1, 0x1) << c.name;         // I/O decode on
    if (c.bars.size() > 1) EXPECT_EQ(uart.Config32(0x14), bar1Before) << c.name;  // not written
  }
}

TEST_F(PciSerial, MemoryFormAssignsAnUnsetBar) {
  gBuildSettings.SerialUseMmio = TRUE;
  List({{2, 1, 0}});
  auto &uart = pci_->AddFunction(0, 2, 1).SetBar(0, PciBar::Memory32(0, 16));
  EXPECT_EQ(GetSerialRegisterBase(), 0x3F0u);  // SerialRegisterBase masked with 0xFFFFFFF0
  EXPECT_EQ(uart.Config32(0x10) & 0xFFFFFFF0, 0x3F0u);
  EXPECT_EQ(uart.Config16(0x04) & 0x3, 0x2);  // memory decode
}

TEST_F(PciSerial, BridgeChecksThatGiveZero) {
  const struct {
    const char *name;
    std::function<void(sim::PciFunction &)> setUp;
  } cases[] = {
      {"secondary bus 0", [](sim::PciFunction &b) { b.SetConfig8(0x19, 0); }},
      {"secondary above subordinate", [](sim::PciFunction &b) { b.SetBusNumbers(0, 5, 4); }},
      {"window off", [](sim::PciFunction &b) { b.SetConfig8(0x1C, 0xF0).SetConfig8(0x1D, 0x00); }},
      {"32-bit window above 64 KB",
       [](sim::PciFunction &b) {
         b.SetConfig8(0x1C, 0x01).SetConfig8(0x1D, 0xF1).SetConfig16(0x30, 0x0001).SetConfig16(0x32, 0x0001);
       }},
      {"UART BAR outside the bridge window", [](sim::PciFunction &b) { b.SetIoWindow(0x2000, 0x2FFF, false); }},
  };
  for (const auto &c : cases) {
    sim::Testbed bed;
    auto pci = std::make_shared<sim::PciHost>(bed.GetMachine().GetCpu());
    bed.GetMachine().SetPci(pci);
    List({{1, 0, 0}, {0, 0, 0}});
    auto &bridge = pci->AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0xE000, 0xEFFF, false);
    auto &uart = pci->AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0xE000, 8));
    c.setUp(bridge);
    EXPECT_EQ(GetSerialRegisterBase(), 0u) << c.name;
    EXPECT_EQ(uart.Config16(0x04), 0) << c.name;  // nothing enabled
  }
}

// The 32-bit I/O form inside the first 64 KB, and a BAR assigned before the
// window test fails keeps its address.
TEST_F(PciSerial, ThirtyTwoBitWindowAndBarKeptOnFailure) {
  List({{1, 0, 0}, {0, 0, 0}});
  auto &bridge = pci_->AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0x3000, 0x3FFF, true);
  auto &uart = pci_->AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0, 8));
  EXPECT_EQ(GetSerialRegisterBase(), 0u);  // 0x3F8 lies below the window 0x3000-0x3FFF
  EXPECT_EQ(uart.Config32(0x10) & 0xFFFFFFF8, 0x3F8u);
  gBuildSettings.SerialRegisterBase = 0x3100;
  uart.SetBar(0, PciBar::Io(0, 8));
  EXPECT_EQ(GetSerialRegisterBase(), 0x3100u);
  EXPECT_EQ(bridge.Config16(0x04) & 1, 1);
}

// The FIFOs are turned on (FCR 0x01, no reset bits) when the UART leaves a
// low-power state, and when it is found in D0 with them off; a UART in D0
// with them on gets no FCR write.
TEST_F(PciSerial, FullPowerAndFifoWrite) {
  const struct {
    const char *name;
    std::optional<uint8_t> powerState;  // nullopt: no power management capability
    bool fifosOn;
    bool fcrWritten;
  } cases[] = {
      {"D3, FIFOs off", 3, false, true},
      {"D0, FIFOs on", 0, true, false},
      {"D0, FIFOs off", 0, false, true},
      {"no PM capability, FIFOs on", std::nullopt, true, false},
      {"no PM capability, FIFOs off", std::nullopt, false, true},
  };
  for (const auto &c : cases) {
    sim::Testbed bed;
    auto pci = std::make_shared<sim::PciHost>(bed.GetMachine().GetCpu());
    bed.GetMachine().SetPci(pci);
    auto uartModel = std::make_shared<sim::Uart16550>(bed.GetMachine().GetClock());
    if (c.fifosOn) uartModel->SetFcr(0x01);
    bed.GetMachine().AddIoDevice(0xE000, 8, uartModel, "pci-uart");
    // The control/status register of the capability at 0x50.
    List({{4, 0, uint16_t(c.powerState ? 0x54 : 0)}});
    auto &uart = pci->AddFunction(0, 4, 0).SetBar(0, PciBar::Io(0xE000, 8));
    if (c.powerState) uart.SetPmCap(0x50, *c.powerState);
    EXPECT_EQ(GetSerialRegisterBase(), 0xE000u) << c.name;
    if (c.powerState) EXPECT_EQ(uart.Config16(0x54) & 0x3, 0) << c.name;
    std::vector<std::pair<uint8_t, uint8_t>> expected;
    if (c.fcrWritten) expected = {{2, 0x01}};
    EXPECT_EQ(uartModel->WriteSequence(), expected) << c.name;
    EXPECT_EQ(uartModel->Fcr() & 0x01, 0x01) << c.name;
  }
}

// QEMU's machine: a PCI 16550 behind a bridge, in D0 with its FIFOs off as
// it comes out of reset, with no power management capability. Every write
// tests that UART's FIFOs; left off they would silence both console UARTs.
TEST_F(PciSerial, UartOutOfResetInD0LeavesTheConsoleSpeaking) {
  auto uartModel = std::make_shared<sim::Uart16550>(bed_.GetMachine().GetClock());
  bed_.GetMachine().AddIoDevice(0x3000, 8, uartModel, "pci-uart");
  List({{5, 0, 0}, {1, 0, 0}});
  auto &bridge = pci_->AddBridge(0, 5, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0x3000, 0x3FFF, false);
  auto &uart = pci_->AddFunction(1, 1, 0).SetBar(0, PciBar::Io(0x3000, 8));
  uint32_t bar = uart.Config32(0x10);
  bed_.PublishLog();
  ASSERT_EQ(bed_.Boot(), EFI_SUCCESS);
  bed_.GetMachine().GetClock().Advance(500'000'000);
  const std::string banners = std::string(sim::kEntryBanner) + sim::kExitBanner;
  EXPECT_EQ(bed_.Wire(0), banners);
  EXPECT_EQ(bed_.Wire(1), banners);
  // One FCR write, by the first walk; the later walks find the FIFOs on.
  EXPECT_EQ(uartModel->WriteSequence(), (std::vector<std::pair<uint8_t, uint8_t>>{{2, 0x01}}));
  EXPECT_EQ(uartModel->WireText(), "");
  EXPECT_EQ(uart.Config32(0x10), bar);
  EXPECT_EQ(uart.Config16(0x04) & 0x1, 0x1);
  EXPECT_EQ(bridge.Config16(0x04) & 0x1, 0x1);
}

// A UART in D3 with its FIFOs off behind a bridge whose I/O decode is off,
// the UART answering only while an access reaches it. Set-up's walk puts the
// UART into D0 and writes its FCR before it turns on the bridge's decode, so
// that write reaches nothing; the first write's own walk then finds the
// FIFOs off and turns them on before its first chunk: no byte is lost.
TEST_F(PciSerial, UartLeavingD3BehindABridgeNotDecodingLosesNoByte) {
  List({{5, 0, 0}, {1, 0, 0x54}});
  auto &bridge = pci_->AddBridge(0, 5, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0x3000, 0x3FFF, false);
  auto &uart = pci_->AddFunction(1, 1, 0).SetBar(0, PciBar::Io(0x3000, 8)).SetPmCap(0x50, 3);
  auto uartModel = std::make_shared<sim::Uart16550>(bed_.GetMachine().GetClock());
  uartModel->SetDecodeGate([&uart] { return uart.ReachesIo(0, 0x3000); });
  bed_.GetMachine().AddIoDevice(0x3000, 8, uartModel, "pci-uart");
  bed_.GetMachine().GetIoBus().EnableTrace(true);
  ASSERT_EQ(DebugPrintLevelConstructor(bed_.ImageHandle(), bed_.SystemTable()), EFI_SUCCESS);

  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(uart.Config16(0x54) & 0x3, 0);
  EXPECT_EQ(bridge.Config16(0x04) & 0x1, 0x1);
  EXPECT_TRUE(uartModel->WriteSequence().empty());
  size_t lostFcr = 0;
  for (const sim::IoAccess &a : bed_.GetMachine().GetIoBus().Trace()) {
    if (a.write && a.port == 0x3002 && a.device.empty()) lostFcr++;
  }
  EXPECT_EQ(lostFcr, 1u);

  const std::string text = "first write after set-up\r\n";
  EXPECT_EQ(SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size()), text.size());
  bed_.GetMachine().GetClock().Advance(100'000'000);
  EXPECT_EQ(uartModel->WriteSequence(), (std::vector<std::pair<uint8_t, uint8_t>>{{2, 0x01}}));
  EXPECT_EQ(bed_.Wire(0), text);
  EXPECT_EQ(bed_.Wire(1), text);
}

// The UART is enabled before the bridges, and the bridges from bus 0 out.
TEST_F(PciSerial, TwoBridgesEnabledInOrderWithTheirPowerStates) {
  List({{1, 0, 0x64}, {2, 0, 0}, {3, 0, 0}});
  auto &outer = Bridge(0, 1, 1, 0xE000, 0xEFFF).SetBusNumbers(0, 1, 2).SetPmCap(0x60, 3);
  auto &inner = Bridge(1, 2, 2, 0xE000, 0xEFFF);
  pci_->AddFunction(2, 3, 0).SetBar(0, PciBar::Io(0xE800, 8));
  EXPECT_EQ(GetSerialRegisterBase(), 0xE800u);
  EXPECT_EQ(CommandWrites(), (std::vector<std::string>{"2:3", "0:1", "1:2"}));
  EXPECT_EQ(outer.Config16(0x64) & 3, 0);
  EXPECT_EQ(inner.Config16(0x04) & 1, 1);
}

// Each write walks at entry and again before every chunk; the FIFO test
// reads the IIR of the UART at the found base.
TEST_F(PciSerial, SerialWriteWalksOncePerCallAndPerChunk) {
  auto uartModel = std::make_shared<sim::Uart16550>(bed_.GetMachine().GetClock());
  uartModel->SetFcr(0x01);
  bed_.GetMachine().AddIoDevice(0xE000, 8, uartModel, "pci-uart");
  List({{1, 0, 0}, {0, 0, 0}});
  Bridge(0, 1, 1, 0xE000, 0xEFFF);
  pci_->AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0xE000, 8));
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  pci_->ClearConfigLog();
  uint64_t iirReadsBefore = uartModel->IirReads();

  const std::string text = "0123456789ABCDEFG";  // 16 + 1
  EXPECT_EQ(SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size()), text.size());
  EXPECT_EQ(CommandWrites().size(), 3u * 2);  // three walks, two Command writes each
  // Each walk asks for the FIFO status, and so does the test before each chunk.
  EXPECT_EQ(uartModel->IirReads() - iirReadsBefore, 3u + 2u);

  uartModel->ForceIir(0x01);  // the PCI UART's FIFOs are off
  EXPECT_EQ(SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size()), 0u);
}

TEST_F(PciSerial, BaseLostBetweenChunksEndsTheWrite) {
  List({{1, 0, 0}, {0, 0, 0}});
  auto &bridge = Bridge(0, 1, 1, 0xE000, 0xEFFF);
  pci_->AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0xE000, 8));
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  // After the first byte reaches the first UART, the bridge loses its bus.
  bool done = false;
  bed_.GetMachine().GetIoBus().SetObserver([&](const sim::IoAccess &a) {
    if (!done && a.write && a.port == 0x3F8) {
      done = true;
      bridge.SetConfig8(0x19, 0);
    }
  });
  const std::string text(20, 'z');
  EXPECT_EQ(SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size()), 0u);
  bed_.GetMachine().GetClock().Advance(100'000'000);
  EXPECT_EQ(bed_.Wire(0), std::string(16, 'z'));
}

}  // namespace

namespace {

// A listed UART that is not there: set-up fails after the Super I/O hook,
// before any UART is touched, and writes return 0.
TEST_F(PciSerial, ListedUartMissingFailsSetUpAndWrites) {
  List({{7, 0, 0}});
  EXPECT_EQ(SerialPortInitialize(), EFI_DEVICE_ERROR);
  EXPECT_EQ(bed_.GetMachine().GetUart(0)->WriteHistory().size(), 0u);
  EXPECT_EQ(bed_.GetMachine().GetUart(1)->WriteHistory().size(), 0u);
  EXPECT_FALSE(bed_.GetMachine().GetSuperIo()->Writes().empty());  // the hook ran first
  const UINT8 text[] = "x";
  EXPECT_EQ(SerialPortWrite(text, 1), 0u);
}

}  // namespace

namespace {

// A list whose PM offset fails the 16-bit address check: the report of that
// check goes out through the same walk, which fails the check again. The
// nested report is dropped instead of recursing without end.
TEST_F(PciSerial, CheckFailingInsideTheWalkIsReportedWithoutRecursing) {
  List({{5, 0, 0x55}});
  pci_->AddFunction(0, 5, 0).SetBar(0, PciBar::Io(0xE000, 8)).SetPmCap(0x50, 0);
  ASSERT_EQ(DebugPrintLevelConstructor(bed_.ImageHandle(), bed_.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  bed_.GetMachine().GetClock().Advance(100'000'000);
  bed_.GetMachine().GetUart(0)->ClearWire();

  // One walk at the write's entry and one for its only chunk: each fails
  // the check once and reports it once.
  DEBUG(DEBUG_ERROR, "hello\n");
  bed_.GetMachine().GetClock().Advance(100'000'000);
  const std::string report = "ASSERT PciCf8Lib.cpp(620): ((Address) & (~0xffff0ff | (1))) == 0\r\n";
  EXPECT_EQ(bed_.Wire(0), report + report + "hello\r\n");
}

}  // namespace

namespace {

// Every list the settings check lets through walks without a failed check:
// pseudo-random paths of bridges and a UART, most of them leading nowhere
// the machine has, over a machine with two bridges and a UART behind them.
TEST_F(PciSerial, EveryListTheSettingsCheckPassesWalksWithoutAFailedCheck) {
  Bridge(0, 0x1C, 1, 0x2000, 0x2FFF).SetBusNumbers(0, 1, 2).SetPmCap(0x40, 3);
  Bridge(1, 0, 2, 0x2000, 0x2FFF);
  pci_->AddFunction(2, 3, 1).SetBar(0, PciBar::Io(0, 8)).SetPmCap(0x50, 3);
  gBuildSettings.SerialRegisterBase = 0x2000;
  std::mt19937 random(20261224);
  unsigned passed = 0;
  for (unsigned run = 0; run < 3000; run++) {
    SerialPciDeviceListType list{};
    for (uint8_t &byte : list.Bytes) byte = uint8_t(random());
    // Bias towards the machine's path and towards lists that pass.
    const unsigned entries = 1 + random() % 4;
    for (unsigned e = 0; e < entries && random() % 4 != 0; e++) {
      const uint8_t path[][2] = {{0x1C, 0}, {0, 0}, {3, 1}};
      list.Bytes[4 * e] = e < 3 && random() % 2 ? path[e][0] : uint8_t(random() % 32);
      list.Bytes[4 * e + 1] = e < 3 && random() % 2 ? path[e][1] : uint8_t(random() % 8);
      const uint16_t pm = random() % 2 ? 0 : uint16_t(random() % 0x100);
      list.Bytes[4 * e + 2] = uint8_t(pm & ~1u);
      list.Bytes[4 * e + 3] = 0;
      list.Bytes[4 * (e + 1)] = 0xFF;
    }
    if (CheckSerialPciDeviceList(list).Fault != PciListFault::None) continue;
    passed++;
    gBuildSettings.SerialPciDeviceList = list;
    GetSerialRegisterBase();
  }
  EXPECT_GT(passed, 1000u);
  EXPECT_TRUE(bed_.GetMachine().GetCpu().BreakpointTimesNs().empty());
}

}  // namespace
