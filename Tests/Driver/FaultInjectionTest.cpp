// Start-up and the protocol members with every firmware service call they
// make failing in turn, and on boards with broken hardware: nothing crashes,
// nothing hangs, failures are reported, and a failed entry leaves no
// error-log protocol behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Debug.h"
#include "SerialConsole/SerialPort.h"
#include "Sim/Machine/PciHost.h"
#include "Sim/Testbed.h"

namespace {

using sim::Testbed;

struct ServiceCallPosition {
  std::string service;
  uint64_t nth;
};

// The status-returning service calls a run makes, in order, each with its
// position among the calls of its service.
std::vector<ServiceCallPosition> StatusCalls(const sim::Firmware &firmware) {
  std::vector<ServiceCallPosition> calls;
  std::map<std::string, uint64_t> seen;
  for (const sim::CallRecord &call : firmware.CallLog()) {
    if (!sim::Firmware::ReturnsStatus(call.service)) continue;
    calls.push_back({call.service, ++seen[call.service]});
  }
  return calls;
}

bool AnyErrorLogProtocol(const sim::Firmware &firmware) {
  for (const EFI_GUID *guid :
       {&sim::kErrorLogAddProtocolGuid, &sim::kErrorLogAcquireProtocolGuid, &sim::kErrorLogInstalledMarkerGuid}) {
    if (!firmware.HandlesWith(*guid).empty()) return true;
  }
  return false;
}

TEST(FaultInjection, EveryStartupServiceCallFailingInTurn) {
  std::vector<ServiceCallPosition> calls;
  {
    Testbed bed;
    bed.PublishLog();
    ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
    calls = StatusCalls(bed.GetFirmware());
  }
  ASSERT_GE(calls.size(), 5u);  // the debug mask, the variable, three installations

  for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    for (const ServiceCallPosition &call : calls) {
      SCOPED_TRACE(call.service + " #" + std::to_string(call.nth) + " fails with " + std::to_string(status & 0xFF));
      Testbed bed;
      bed.PublishLog();
      sim::Firmware::FaultId fault = bed.GetFirmware().InjectFault(call.service, call.nth, status);
      EFI_STATUS result = bed.Boot();
      EXPECT_EQ(bed.GetFirmware().FaultHits(fault), 1u);
      bool debugMaskFailed = call.service == "InstallMultipleProtocolInterfaces";
      if (EFI_ERROR(result)) {
        EXPECT_EQ(result, status);
        EXPECT_FALSE(AnyErrorLogProtocol(bed.GetFirmware()));
        EXPECT_TRUE(bed.GetFirmware().HandlesWith(sim::kDebugMaskProtocolGuid).empty());
      } else {
        EXPECT_EQ(bed.ImageHandleProtocols().size(), debugMaskFailed ? 4u : 5u);
      }
      // A failing constructor is reported (before the console is up, so
      // only its breakpoint shows on this board); the variable read's
      // outcome is not looked at.
      EXPECT_EQ(bed.GetMachine().GetCpu().BreakpointTimesNs().size(), debugMaskFailed ? 1u : 0u);
      EXPECT_TRUE(bed.GetFirmware().Misuses().empty());
    }
  }
}

TEST(FaultInjection, ProtocolMembersWithTheirServiceCallsFailing) {
  for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
    Testbed bed;
    bed.PublishLog({.emptyFlag = 1, .totalCount = 127});
    ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
    auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    auto *acquire = bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
    sim::Firmware &fw = bed.GetFirmware();

    fw.InjectFault("InstallProtocolInterface", 1, status);
    EXPECT_EQ(add->AddErrorLog(add, 1, 2, 3, 4, 5, 6), status);  // the 128th: the marker fails
    fw.InjectFault("InstallProtocolInterface", 1, status);
    EXPECT_EQ(add->SignalErrorLog(add, nullptr), status);
    EXPECT_TRUE(fw.HandlesWith(sim::kErrorLogSignalMarkerGuid).empty());
    ErrorLogSnapshot snapshot;
    EXPECT_EQ(acquire->AcquireErrorLog(acquire, &snapshot), EFI_SUCCESS);
    EXPECT_EQ(snapshot.EntryCount, 1u);  // the entry was kept
    EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
    EXPECT_TRUE(fw.Misuses().empty());
  }
}

// Broken hardware on the default board: start-up and every message end in
// bounded simulated time, and the healthy UART keeps every byte.
TEST(FaultInjection, BrokenHardwareNeverHangsTheBoot) {
  const uint64_t bound = uint64_t{SERIAL_WAIT_POLLS} * 1000;
  struct Case {
    const char *name;
    std::function<void(sim::MachineConfig &)> machine;
    std::function<void()> settings;
    int healthy;  // UART that must keep every byte, or -1
  };
  const std::vector<Case> cases = {
      {"first UART absent", [](auto &c) { c.uart0.present = false; }, [] {}, 1},
      {"second UART absent", [](auto &c) { c.uart1.present = false; }, [] {}, 0},
      {"first UART stuck", [](auto &c) { c.uart0.stuck = true; }, [] {}, 1},
      {"second UART stuck", [](auto &c) { c.uart1.stuck = true; }, [] {}, 0},
      {"first UART without modem lines under flow control",
       [](auto &c) {
         c.uart0.modemLines = {false, false, false, false};
       },
       [] {
         gBuildSettings.SerialHardwareFlowControl = TRUE;
         gBuildSettings.SerialDetectCable = TRUE;
       },
       1},
      {"no Super I/O", [](auto &c) { c.superIo.present = false; }, [] {}, 0},
      {"CMOS reads all ones", [](auto &c) { c.cmosReadsAllOnes = true; }, [] {}, 0},
      {"no UARTs at all",
       [](auto &c) {
         c.uart0.present = false;
         c.uart1.present = false;
       },
       [] {}, -1},
      {"listed PCI UART missing", [](auto &) {},
       [] {
         gBuildSettings.SerialPciDeviceList = {{0x05, 0x00, 0x00, 0x00, 0xFF}};
       },
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::MachineConfig config = sim::DefaultMachineConfig();
    c.machine(config);
    Testbed bed(config);
    gBuildSettings = BuildSettings{};
    c.settings();
    bed.GetMachine().SetPci(std::make_shared<sim::PciHost>(bed.GetMachine().GetCpu()));
    bed.PublishLog();
    uint64_t start = bed.NowNs();
    EFI_STATUS status = bed.Boot();
    // One bound per broken UART and message at most: set-up, two banners.
    EXPECT_LT(bed.NowNs() - start, 6 * bound);
    EXPECT_EQ(status, EFI_SUCCESS);
    auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    ASSERT_NE(add, nullptr);
    start = bed.NowNs();
    DEBUG(DEBUG_ERROR, "after start-up %d\n", 42);
    EXPECT_LT(bed.NowNs() - start, 2 * bound);
    if (c.healthy >= 0) {
      bed.GetMachine().GetClock().Advance(500'000'000);
      EXPECT_EQ(bed.Wire(c.healthy), std::string(sim::kEntryBanner) + sim::kExitBanner + "after start-up 42\r\n");
    }
  }
}

}  // namespace
