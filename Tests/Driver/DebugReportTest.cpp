// Debug messages and assertion reports as they reach the wire of both UARTs,
// and what a failed assertion does next.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "BaseOperations.h"
#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "HardwareIo.h"
#include "PciConfig/AcpiIoDecode.h"
#include "SerialConsole/SerialPort.h"
#include "Sim/Testbed.h"

namespace {

using sim::Testbed;

class DebugReport : public ::testing::Test {
 protected:
  // The console set up and the level decided, as after the first two
  // constructors, with CMOS selecting `level`.
  void SetUp() override { Start(0x80000000); }
  void Start(uint32_t level) {
    gBuildSettings = BuildSettings{};
    for (int i = 0; i < 4; i++) bed_.GetMachine().GetCmos().SetByte(0x7A + i, uint8_t(level >> (8 * i)));
    ASSERT_EQ(DebugPrintLevelConstructor(bed_.ImageHandle(), bed_.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  }
  // Both UARTs must have sent the same bytes; returns them.
  std::string Wire() {
    bed_.GetMachine().GetClock().Advance(200'000'000);
    std::string com1 = bed_.Wire(0), com2 = bed_.Wire(1);
    EXPECT_EQ(com1, com2);
    bed_.GetMachine().GetUart(0)->ClearWire();
    bed_.GetMachine().GetUart(1)->ClearWire();
    return com1;
  }
  uint64_t PortAccesses() { return bed_.GetMachine().GetIoBus().TotalAccesses(); }
  size_t Breakpoints() { return bed_.GetMachine().GetCpu().BreakpointTimesNs().size(); }

  Testbed bed_;
};

TEST_F(DebugReport, MessageFormatsOnTheWire) {
  const struct {
    const char *format;
    const char *expected;
  } cases[] = {
      {"plain\n", "plain\r\n"},
      {"a\n\rb", "a\r\nb"},
      {"lone\rcr", "lone\rcr"},
      {"%a=%d %r\n", "x=-3 Not Found\r\n"},
  };
  for (const auto &c : cases) {
    if (std::string(c.format).find('%') != std::string::npos) {
      DEBUG(DEBUG_ERROR, c.format, "x", UINTN(-3), EFI_NOT_FOUND);
    } else {
      DEBUG(DEBUG_ERROR, c.format);
    }
    EXPECT_EQ(Wire(), c.expected) << c.format;
  }
}

TEST_F(DebugReport, LongMessageIsCutAt255Characters) {
  std::string long_(300, 'x');
  DEBUG(DEBUG_ERROR, "%a\n", long_.c_str());
  EXPECT_EQ(Wire(), std::string(255, 'x'));
}

TEST_F(DebugReport, EmptyMessageFlushesAndWritesNothing) {
  DEBUG(DEBUG_ERROR, "%a", "");
  EXPECT_EQ(Wire(), "");
}

// A message the current level does not pass is neither formatted nor
// written: not one port access.
TEST_F(DebugReport, FilteredMessageCostsNoHardwareAccess) {
  uint64_t before = PortAccesses();
  DEBUG(0x40, "filtered %a\n", "text");
  EXPECT_EQ(PortAccesses(), before);
  gBuildSettings.FixedDebugPrintLevel = 0x40;
  DEBUG(DEBUG_ERROR, "filtered at build time\n");
  gBuildSettings.DebugPropertyMask = 0x1D;  // debug messages off
  DEBUG(DEBUG_ERROR, "messages off\n");
  EXPECT_EQ(PortAccesses(), before);
  EXPECT_EQ(Wire(), "");
}

TEST_F(DebugReport, FailedStatusCheckPrintsTheStatusThenTheAssertion) {
  ASSERT_EFI_ERROR_AT("Glue.cpp", 496, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Wire(),
            "\r\nASSERT_EFI_ERROR (Status = Invalid Parameter)\r\nASSERT Glue.cpp(496): !EFI_ERROR (Status)\r\n");
  EXPECT_EQ(Breakpoints(), 1u);

  ASSERT_EFI_ERROR_AT("Glue.cpp", 499, EFI_SUCCESS);
  ASSERT_EFI_ERROR_AT("Glue.cpp", 499, EFI_WARN_STALE_DATA);
  EXPECT_EQ(Wire(), "");
}

TEST_F(DebugReport, AtLevelZeroOnlyAssertionReportsAreWritten) {
  mDebugMaskProtocol.SetDebugMask(&mDebugMaskProtocol, 0);
  DEBUG(DEBUG_ERROR, "never\n");
  ASSERT_EFI_ERROR_AT("Glue.cpp", 502, EFI_DEVICE_ERROR);
  EXPECT_EQ(Wire(), "ASSERT Glue.cpp(502): !EFI_ERROR (Status)\r\n");
}

TEST_F(DebugReport, WithAssertionChecksOffAFailedStatusPrintsNothing) {
  gBuildSettings.DebugPropertyMask = 0x1E;
  int evaluated = 0;
  ASSERT_EFI_ERROR_AT("Glue.cpp", 505, (evaluated++, EFI_DEVICE_ERROR));
  ASSERT((evaluated++, false));
  EXPECT_EQ(evaluated, 0);  // a disabled check evaluates nothing
  EXPECT_EQ(Wire(), "");
  EXPECT_EQ(Breakpoints(), 0u);
}

TEST_F(DebugReport, AssertionTextsAndNullStrings) {
  void *pointer = nullptr;
  ASSERT_NOT_NULL(pointer);
  std::string wire = Wire();
  EXPECT_EQ(wire, "ASSERT DebugReportTest.cpp(" + std::to_string(__LINE__ - 2) + "): pointer != ((void *) 0)\r\n");
  DebugAssert(nullptr, 7, nullptr);
  EXPECT_EQ(Wire(), "ASSERT <null string>(7): <null string>\r\n");
}

// Each check reports its condition as written at the check, the settings by
// their stored constants' names, whatever a setting expands to in this build.
TEST_F(DebugReport, FailedChecksReportTheTextWrittenAtTheCheck) {
  std::string longString(101, 'x');
  const struct {
    const char *file;
    const char *text;
    std::function<void()> fail;
  } cases[] = {
      {"AcpiTimer.cpp", "_gPcd_FixedAtBuild_PcdAcpiIoPciBarRegisterOffset != 0xFFFF",
       [] {
         gBuildSettings.PcdAcpiIoPciBarRegisterOffset = 0xFFFF;
         AcpiTimerConstructor();
       }},
      {"AcpiTimer.cpp", "_gPcd_FixedAtBuild_PcdAcpiIoPortBaseAddress != 0xFFFF",
       [] {
         gBuildSettings.PcdAcpiIoPortBaseAddress = 0xFFFF;
         AcpiTimerConstructor();
       }},
      {"AcpiTimer.cpp", "_gPcd_FixedAtBuild_PcdAcpiIoPciDeviceNumber != 0xFF",
       [] {
         gBuildSettings.PcdAcpiIoPciBarRegisterOffset = 0x40;
         gBuildSettings.PcdAcpiIoPciDeviceNumber = 0xFF;
         AcpiTimerConstructor();
       }},
      {"AcpiTimer.cpp", "_gPcd_FixedAtBuild_PcdAcpiIoPciFunctionNumber != 0xFF",
       [] {
         gBuildSettings.PcdAcpiIoPciBarRegisterOffset = 0x40;
         gBuildSettings.PcdAcpiIoPciFunctionNumber = 0xFF;
         AcpiTimerConstructor();
       }},
      {"AcpiTimer.cpp", "_gPcd_FixedAtBuild_PcdAcpiIoPciEnableRegisterOffset != 0xFFFF",
       [] {
         gBuildSettings.PcdAcpiIoPciBarRegisterOffset = 0x40;
         gBuildSettings.PcdAcpiIoPciEnableRegisterOffset = 0xFFFF;
         AcpiTimerConstructor();
       }},
      {"BaseOperations.cpp", "Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength",
       [&] {
         gBuildSettings.PcdMaximumAsciiStringLength = 100;
         EXPECT_EQ(AsciiStrLen(longString.c_str()), 101u);
       }},
      {"BaseOperations.cpp", "Divisor != 0",
       [] {
         UINT32 remainder = 7;
         EXPECT_EQ(DivU64x32Remainder(10, 0, &remainder), 0u);
         EXPECT_EQ(remainder, 0u);
       }},
      {"HardwareIo.cpp", "(Port & 1) == 0", [] { IoRead16(0x81); }},
      {"HardwareIo.cpp", "(Port & 1) == 0", [] { IoWrite16(0x81, 0); }},
      {"HardwareIo.cpp", "(Port & 3) == 0", [] { IoRead32(0x82); }},
      {"HardwareIo.cpp", "(Port & 3) == 0", [] { IoWrite32(0x82, 0); }},
  };
  for (const auto &c : cases) {
    gBuildSettings = BuildSettings{};
    c.fail();
    gBuildSettings = BuildSettings{};
    std::string wire = Wire();
    std::string firstLine = wire.substr(0, wire.find('\n') + 1);
    std::string prefix = std::string("ASSERT ") + c.file + "(";
    EXPECT_EQ(firstLine.rfind(prefix, 0), 0u) << firstLine;
    size_t close = firstLine.find("): ");
    ASSERT_NE(close, std::string::npos) << firstLine;
    EXPECT_GT(std::stoul(firstLine.substr(prefix.size(), close - prefix.size())), 0u) << firstLine;
    EXPECT_EQ(firstLine.substr(firstLine.find("): ") + 3), std::string(c.text) + "\r\n") << c.text;
  }
}

TEST_F(DebugReport, NullFormatIsReportedAndNothingFormatted) {
  DebugPrint(DEBUG_ERROR, nullptr);
  std::string wire = Wire();
  EXPECT_NE(wire.find("): Format != ((void *) 0)\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.rfind("ASSERT DebugOutput.cpp(", 0), 0u) << wire;
}

// Bit 0x10 breaks and wins over 0x20; with neither the report returns at
// once; with 0x20 alone the module spins until a debugger releases it.
TEST_F(DebugReport, WhatAFailedAssertionDoesNext) {
  const struct {
    uint8_t mask;
    size_t breakpoints;
    unsigned deadLoops;
  } cases[] = {{0x31, 1, 0}, {0x11, 1, 0}, {0x01, 0, 0}, {0x21, 0, 1}};
  for (const auto &c : cases) {
    gBuildSettings.DebugPropertyMask = c.mask;
    size_t before = Breakpoints();
    unsigned loopsBefore = bed_.GetMachine().GetCpu().DeadLoopsEntered();
    DebugAssert("f.c", 1, "x");
    EXPECT_EQ(Breakpoints() - before, c.breakpoints) << int(c.mask);
    EXPECT_EQ(bed_.GetMachine().GetCpu().DeadLoopsEntered() - loopsBefore, c.deadLoops) << int(c.mask);
    EXPECT_EQ(Wire(), "ASSERT f.c(1): x\r\n");
  }
}

TEST_F(DebugReport, DeadLoopAnnouncesItselfAndWaitsForTheDebugger) {
  gBuildSettings.DebugPropertyMask = 0x21;
  sim::DebugPort &port = bed_.GetMachine().GetDebugPort();
  std::vector<uint32_t> seenWhileLooping;
  std::thread debugger;
  bed_.GetMachine().GetCpu().SetDebugger([&](volatile uint64_t *variable) {
    debugger = std::thread([&, variable] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const auto &w : port.Writes()) seenWhileLooping.push_back(w.value);
      *variable = 1;
    });
  });
  DebugAssert("loop.c", 9, "spin");
  debugger.join();
  EXPECT_EQ(seenWhileLooping, std::vector<uint32_t>{DEBUG_DEAD_LOOP_ENTRY_CODE});
  ASSERT_EQ(port.Writes().size(), 2u);
  EXPECT_EQ(port.Writes()[0].width, 4u);
  EXPECT_EQ(port.Writes()[1].value, DEBUG_DEAD_LOOP_EXIT_CODE);
  EXPECT_EQ(Wire(), "ASSERT loop.c(9): spin\r\n");
}

}  // namespace
