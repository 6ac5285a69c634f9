// PCI configuration access through 0xCF8/0xCFC on a simulated topology: the
// CF8 value and data port of each width, the address checks, the extended
// access through the node register, the saved CF8 value and the interrupt
// window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HardwareIo.h"
#include "PciConfig/AcpiIoDecode.h"
#include "PciConfig/Pci.h"
#include "Sim/Machine/PciHost.h"
#include "Sim/Testbed.h"

namespace {

constexpr uint16_t kCf8 = 0xCF8;

class PciConfig : public ::testing::Test {
 protected:
  PciConfig() {
    pci_ = std::make_shared<sim::PciHost>(bed_.GetMachine().GetCpu());
    bed_.GetMachine().SetPci(pci_);
    bed_.GetMachine().GetIoBus().EnableTrace(true);
  }
  // Port accesses of the PCI host bridge, as "R4 CF8=80000044".
  std::vector<std::string> PciTrace() {
    std::vector<std::string> lines;
    for (const sim::IoAccess &a : bed_.GetMachine().GetIoBus().Trace()) {
      if (a.port < 0xCF8 || a.port > 0xCFF) continue;
      char line[40];
      std::snprintf(line, sizeof(line), "%c%u %03X=%X%s", a.write ? 'W' : 'R', a.width, a.port, a.value,
                    a.interruptsEnabled ? "" : " cli");
      lines.push_back(line);
    }
    bed_.GetMachine().GetIoBus().ClearTrace();
    return lines;
  }
  std::string Wire() {
    bed_.GetMachine().GetClock().Advance(200'000'000);
    std::string text = bed_.Wire(0);
    bed_.GetMachine().GetUart(0)->ClearWire();
    return text;
  }
  void ConsoleUp() {
    DebugPrintLevelConstructorForTest();
    bed_.GetMachine().GetIoBus().ClearTrace();
  }
  void DebugPrintLevelConstructorForTest();

  sim::Testbed bed_;
  std::shared_ptr<sim::PciHost> pci_;
};

}  // namespace

#include "Diagnostics/DebugPrintLevel.h"
#include "SerialConsole/SerialPort.h"

namespace {

void PciConfig::DebugPrintLevelConstructorForTest() {
  DebugPrintLevelConstructor(bed_.ImageHandle(), bed_.SystemTable());
  SerialPortInitialize();
}

// Each width reaches its byte lane; CF8 carries the dword register, and
// only a 32-bit access carries register bits 11:8.
TEST_F(PciConfig, Cf8ValueAndDataPortByWidth) {
  auto &f = pci_->AddFunction(0, 3, 2).SetConfig32(0x44, 0xA1B2C3D4).SetConfig32(0x40, 0x11223344);
  (void)f;
  const UINTN base = PCI_LIB_ADDRESS(0, 3, 2, 0);
  EXPECT_EQ(PciCf8Read8(base + 0x47), 0xA1);
  EXPECT_EQ(PciTrace(),
            (std::vector<std::string>{"R4 CF8=0 cli", "W4 CF8=80001A44 cli", "R1 CFF=A1 cli", "W4 CF8=0 cli"}));
  EXPECT_EQ(PciCf8Read16(base + 0x46), 0xA1B2);
  EXPECT_EQ(PciTrace()[2], "R2 CFE=A1B2 cli");
  EXPECT_EQ(PciCf8Read32(base + 0x42), 0x11223344u);  // bits 1:0 ignored, no check
  EXPECT_EQ(PciTrace()[1], "W4 CF8=80001A40 cli");
}

TEST_F(PciConfig, FailedAddressChecksReportAndTheAccessIsMadeMasked) {
  ConsoleUp();
  pci_->AddFunction(0, 1, 0).SetConfig32(0x44, 0x0000BBAA).SetWritableMask16(0x44, 0xFFFF);
  const UINTN f = PCI_LIB_ADDRESS(0, 1, 0, 0);
  const struct {
    const char *name;
    int line;
    int alignment;
    std::function<UINTN()> call;
    UINTN result;
  } cases[] = {
      {"Read8 0x144", 128, 0, [&] { return UINTN(PciCf8Read8(f + 0x144)); }, 0xAA},
      {"Read8 bit 28", 128, 0, [&] { return UINTN(PciCf8Read8(f + 0x44 + (1ULL << 28))); }, 0xAA},
      {"Or8 0x144", 211, 0, [&] { return UINTN(PciCf8Or8(f + 0x144, 0)); }, 0xAA},
      {"Read16 odd", 620, 1, [&] { return UINTN(PciCf8Read16(f + 0x45)); }, 0xBBAA},
      {"Write16 odd", 659, 1, [&] { return UINTN(PciCf8Write16(f + 0x45, 0xBBAA)); }, 0xBBAA},
      {"Or16 odd", 705, 1, [&] { return UINTN(PciCf8Or16(f + 0x45, 0)); }, 0xBBAA},
      {"And16 0x144", 751, 1, [&] { return UINTN(PciCf8And16(f + 0x144, 0xFFFF)); }, 0xBBAA},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(Wire(), "ASSERT PciCf8Lib.cpp(" + std::to_string(c.line) + "): ((Address) & (~0xffff0ff | (" +
                          std::to_string(c.alignment) + "))) == 0\r\n")
        << c.name;
  }
  EXPECT_EQ(PciCf8Read32(f + 0x46), 0x0000BBAAu);
  EXPECT_EQ(Wire(), "");
}

TEST_F(PciConfig, WritesReturnTheirValueAndReadModifyWritesTheResult) {
  auto &f = pci_->AddFunction(0, 2, 0).SetConfig16(0x04, 0x0006).SetWritableMask16(0x04, 0x0007);
  f.SetConfig16(0x06, 0x0010).SetWritableMask16(0x06, 0x0000);
  const UINTN a = PCI_LIB_ADDRESS(0, 2, 0, 0);
  EXPECT_EQ(PciCf8Or16(a + 0x04, 0x0001), 0x0007);
  EXPECT_EQ(f.Config16(0x04), 0x0007);
  EXPECT_EQ(PciCf8And16(a + 0x04, 0x0003), 0x0003);
  EXPECT_EQ(PciCf8Or8(a + 0x04, 0x04), 0x07);
  EXPECT_EQ(PciCf8Write16(a + 0x06, 0xFFFF), 0xFFFF);  // not the read-only value read back
  EXPECT_EQ(f.Config16(0x06), 0x0010);
  EXPECT_EQ(PciCf8Write32(a + 0x40, 0x12345678u), 0x12345678u);
}

TEST_F(PciConfig, NodeNumberFromTheInitialApicId) {
  const struct {
    uint8_t apicId;
    uint32_t node;
  } cases[] = {{0x00, 0}, {0x10, 1}, {0x40, 4}, {0x50, 5}, {0x70, 7}, {0x8F, 0}};
  for (const auto &c : cases) {
    bed_.GetMachine().GetCpu().SetApicId(c.apicId);
    EXPECT_EQ(GetNodeAccessControlCf8(), 0x8000C444u + c.node * 0x800) << int(c.apicId);
  }
}

// An extended register: the node register is set to 1 around the access
// and given back its value, and 0xCF8 ends as the caller left it.
TEST_F(PciConfig, ExtendedAccessThroughTheNodeRegister) {
  bed_.GetMachine().GetCpu().SetApicId(0x50);  // node 5
  auto &node = pci_->AddNodeAccessControl(5);
  node.SetConfig32(0x44, 0x00000A0E);
  pci_->AddBridge(0, 1, 0).SetBusNumbers(0, 3, 3);
  pci_->AddFunction(3, 0, 0).SetConfig32(0x144, 0xCAFEF00D).SetWritableMask32(0x148, 0xFFFFFFFF);
  IoWrite32(kCf8, 0x12345678);  // a caller's CF8 value, without the enable bit
  PciTrace();

  EXPECT_EQ(PciCf8Read32(PCI_LIB_ADDRESS(3, 0, 0, 0x144)), 0xCAFEF00Du);
  const std::vector<std::string> expected = {
      "R4 CF8=12345678",     "W4 CF8=8000EC44",     "R4 CFC=A0E",          "W4 CFC=1",
      "R4 CF8=8000EC44 cli", "W4 CF8=81030044 cli", "R4 CFC=CAFEF00D cli", "W4 CF8=8000EC44 cli",
      "W4 CF8=8000EC44",     "W4 CFC=A0E",          "W4 CF8=12345678"};
  EXPECT_EQ(PciTrace(), expected);
  EXPECT_EQ(node.Config32(0x44), 0x00000A0Eu);
  EXPECT_EQ(pci_->LatchedAddress(), 0x12345678u);

  EXPECT_EQ(PciCf8Write32(PCI_LIB_ADDRESS(3, 0, 0, 0x148), 0x5A5A5A5A), 0x5A5A5A5Au);
  EXPECT_EQ(pci_->Find(3, 0, 0)->Config32(0x148), 0x5A5A5A5Au);
  EXPECT_EQ(node.Config32(0x44), 0x00000A0Eu);
}

// Interrupts are off for exactly each index/data sequence and come back as
// they were found, also when they were off on entry.
TEST_F(PciConfig, InterruptStateIsPutBackAsFound) {
  pci_->AddFunction(0, 0, 0);
  for (bool enabled : {true, false}) {
    bed_.GetMachine().GetCpu().SetInterruptsEnabled(enabled);
    PciCf8Read16(0x00);
    for (const std::string &line : PciTrace()) EXPECT_NE(line.find(" cli"), std::string::npos) << line;
    EXPECT_EQ(bed_.GetMachine().GetCpu().InterruptsEnabled(), enabled);
  }
}

TEST_F(PciConfig, AbsentFunctionReadsAllOnes) {
  EXPECT_EQ(PciRead32(PCI_LIB_ADDRESS(0, 9, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(PciRead8(PCI_LIB_ADDRESS(7, 0, 0, 0x19)), 0xFF);
}

TEST_F(PciConfig, AcpiTimerConstructorProgramsTheDecodeOnlyWhenItIsOff) {
  // This build's settings: nothing is accessed.
  EXPECT_EQ(AcpiTimerConstructor(), EFI_SUCCESS);
  EXPECT_TRUE(PciTrace().empty());

  gBuildSettings.PcdAcpiIoPciBarRegisterOffset = 0x40;
  auto &lpc = pci_->AddFunction(0, 0x1F, 2).SetWritableMask16(0x40, 0xFF80).SetWritableMask8(0x44, 0x80);
  EXPECT_EQ(AcpiTimerConstructor(), EFI_SUCCESS);
  EXPECT_EQ(lpc.Config16(0x40), 0x0400);
  EXPECT_EQ(lpc.Config8(0x44), 0x80);

  lpc.SetConfig16(0x40, 0x0800);  // decoding already on: left as it is
  PciTrace();
  EXPECT_EQ(AcpiTimerConstructor(), EFI_SUCCESS);
  EXPECT_EQ(lpc.Config16(0x40), 0x0800);
  EXPECT_EQ(PciTrace().size(), 4u);  // the one read of the enable register
}

}  // namespace
