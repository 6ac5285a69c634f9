// The whole start-up on the simulated board: what the image leaves resident,
// what it reports when a step fails, and that a failed entry leaves no
// error-log protocol behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ErrorLog/ErrorLog.h"
#include "Module/Module.h"
#include "Sim/Testbed.h"

namespace {

using sim::Testbed;

std::string Named(const EFI_GUID &guid) {
  const struct {
    EFI_GUID guid;
    const char *name;
  } names[] = {{sim::kLoadedImageProtocolGuid, "LoadedImage"},
               {sim::kDebugMaskProtocolGuid, "DebugMask"},
               {sim::kErrorLogAddProtocolGuid, "Add"},
               {sim::kErrorLogAcquireProtocolGuid, "Acquire"},
               {sim::kErrorLogInstalledMarkerGuid, "Installed"}};
  for (const auto &n : names) {
    if (sim::SameGuid(n.guid, guid)) return n.name;
  }
  return sim::GuidToString(guid);
}

class Startup : public ::testing::Test {
 protected:
  explicit Startup(const sim::MachineConfig &config = sim::DefaultMachineConfig()) : bed_(config) {}
  std::vector<std::string> ImageProtocols() {
    std::vector<std::string> names;
    for (const EFI_GUID &g : bed_.ImageHandleProtocols()) names.push_back(Named(g));
    return names;
  }
  std::string Wire() {
    bed_.GetMachine().GetClock().Advance(500'000'000);
    std::string com1 = bed_.Wire(0);
    EXPECT_EQ(com1, bed_.Wire(1));
    return com1;
  }
  size_t Breakpoints() { return bed_.GetMachine().GetCpu().BreakpointTimesNs().size(); }

  Testbed bed_;
};

class StartupVisible : public Startup {
 protected:
  StartupVisible() : Startup(sim::ReadyMachineConfig()) {}
};

TEST_F(Startup, ResidentStateAfterASuccessfulStart) {
  ErrorLogBuffer *log = bed_.PublishLog({.emptyFlag = 0, .totalCount = 3, .readIndex = 0, .writeIndex = 3});
  ErrorLogBuffer before = *log;
  EXPECT_EQ(bed_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(ImageProtocols(), (std::vector<std::string>{"LoadedImage", "DebugMask", "Add", "Acquire", "Installed"}));
  EXPECT_EQ(Wire(), std::string(sim::kEntryBanner) + sim::kExitBanner);
  EXPECT_EQ(mErrorLogBuffer, log);
  EXPECT_EQ(0, std::memcmp(&before, log, sizeof(before)));  // taken over, not touched
  EXPECT_EQ(Breakpoints(), 0u);
  EXPECT_EQ(bed_.GetMachine().GetIoBus().UnclaimedAccesses(), 0u);
  // The Super I/O enabled both UARTs at 115200.
  EXPECT_EQ(bed_.GetMachine().GetUart(0)->Divisor(), 1);
  EXPECT_EQ(bed_.GetMachine().GetUart(1)->Divisor(), 1);
}

TEST_F(Startup, RevisionCheck) {
  bed_.PublishLog();
  bed_.GetFirmware().SetRevision((2u << 16) | 30);
  gBuildSettings.RequiredUefiRevision = (2u << 16) | 70;
  EXPECT_EQ(bed_.Boot(), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(bed_.GetMachine().GetIoBus().TotalAccesses(), 0u);  // nothing ran
  EXPECT_EQ(ImageProtocols(), std::vector<std::string>{"LoadedImage"});

  gBuildSettings.RequiredUefiRevision = 0;  // any revision, even 0
  bed_.GetFirmware().SetRevision(0);
  EXPECT_EQ(bed_.Boot(), EFI_SUCCESS);
}

// The first constructor fails before the console is set up: its report goes
// to the UARTs as the firmware left them, and the later constructors run.
TEST_F(StartupVisible, FailingConstructorIsReportedAndTheRestStillRun) {
  bed_.PublishLog();
  bed_.GetFirmware().InjectFault("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bed_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Wire(),
            "\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\nASSERT ModuleGlue.cpp(496): !EFI_ERROR "
            "(Status)\r\n" +
                std::string(sim::kEntryBanner) + sim::kExitBanner);
  EXPECT_EQ(Breakpoints(), 1u);
  EXPECT_EQ(ImageProtocols(), (std::vector<std::string>{"LoadedImage", "Add", "Acquire", "Installed"}));
}

TEST_F(StartupVisible, NoHobListNoLogHob) {
  // No HOB list at all: the HOB list constructor reports its lookup, and the
  // entry finds no log.
  EXPECT_EQ(bed_.Boot(), EFI_NOT_FOUND);
  std::string wire = Wire();
  EXPECT_NE(wire.find("ASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT ModuleGlue.cpp(514)"), std::string::npos)
      << wire;
  EXPECT_NE(wire.find("no error log HOB"), std::string::npos) << wire;
  EXPECT_EQ(ImageProtocols(), std::vector<std::string>{"LoadedImage"});  // debug mask removed too
}

TEST_F(Startup, LogHobMissingOrUnusable) {
  const struct {
    const char *name;
    bool withLog;
    sim::LogHeader header;
    std::optional<uint16_t> hobLength;
    EFI_STATUS status;
  } cases[] = {
      {"no log HOB", false, {}, std::nullopt, EFI_NOT_FOUND},
      {"data shorter than the log", true, {}, uint16_t(24 + 3584), EFI_VOLUME_CORRUPTED},
      {"ReadIndex 128",
       true,
       {.emptyFlag = 0, .totalCount = 0, .readIndex = 128, .writeIndex = 0},
       std::nullopt,
       EFI_VOLUME_CORRUPTED},
      {"WriteIndex 200",
       true,
       {.emptyFlag = 0, .totalCount = 0, .readIndex = 0, .writeIndex = 200},
       std::nullopt,
       EFI_VOLUME_CORRUPTED},
  };
  for (const auto &c : cases) {
    Testbed bed;
    ErrorLogBuffer *log = nullptr;
    if (c.withLog) {
      log = bed.PublishLog(sim::MakeLog(c.header), c.hobLength);
    } else {
      bed.Hobs().AddGuidHobOf(sim::kGenericVariableGuid, uint64_t{0x80000000});
      bed.PublishHobs();
    }
    ErrorLogBuffer before{};
    if (log) before = *log;
    EXPECT_EQ(bed.Boot(), c.status) << c.name;
    EXPECT_EQ(bed.ImageHandleProtocols().size(), 1u) << c.name;  // the loaded image only
    if (log) EXPECT_EQ(0, std::memcmp(&before, log, sizeof(before))) << c.name;
    bed.GetMachine().GetClock().Advance(500'000'000);
    std::string wire = bed.Wire(0);
    EXPECT_EQ(wire.rfind(sim::kEntryBanner, 0), 0u) << c.name;
    EXPECT_NE(wire.find("nothing installed"), std::string::npos) << c.name;
  }
}

// A failed installation stops the entry; whatever it installed is removed
// again, and so is the debug mask protocol.
TEST_F(Startup, FailedInstallationLeavesNoErrorLogProtocol) {
  const EFI_GUID *guids[] = {&sim::kErrorLogAddProtocolGuid, &sim::kErrorLogAcquireProtocolGuid,
                             &sim::kErrorLogInstalledMarkerGuid};
  for (const EFI_GUID *guid : guids) {
    Testbed bed;
    bed.PublishLog();
    bed.GetFirmware().InjectFault("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, *guid);
    EXPECT_EQ(bed.Boot(), EFI_OUT_OF_RESOURCES) << Named(*guid);
    EXPECT_EQ(bed.ImageHandleProtocols().size(), 1u) << Named(*guid);
    EXPECT_TRUE(bed.GetFirmware().HandlesWith(sim::kErrorLogAddProtocolGuid).empty());
  }
}

// When taking an installation back fails too, the image stays resident
// (the entry succeeds, the destructors do not run): what is left installed
// never points into a freed image, and it still works.
TEST_F(Startup, RollbackThatCannotUninstallStaysResident) {
  const struct {
    const EFI_GUID *failedInstall;
    const EFI_GUID *failedUninstall;
    std::vector<std::string> left;
    const char *report;
  } cases[] = {
      {&sim::kErrorLogInstalledMarkerGuid, &sim::kErrorLogAcquireProtocolGuid,
       {"LoadedImage", "DebugMask", "Add", "Acquire"}, "cannot remove the acquire protocol (Access Denied)"},
      {&sim::kErrorLogInstalledMarkerGuid, &sim::kErrorLogAddProtocolGuid, {"LoadedImage", "DebugMask", "Add"},
       "cannot remove the add protocol (Access Denied)"},
      {&sim::kErrorLogAcquireProtocolGuid, &sim::kErrorLogAddProtocolGuid, {"LoadedImage", "DebugMask", "Add"},
       "cannot remove the add protocol (Access Denied)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Named(*c.failedInstall) + " install, " + Named(*c.failedUninstall) + " uninstall");
    Testbed bed(sim::ReadyMachineConfig());
    ErrorLogBuffer *log = bed.PublishLog();
    sim::Firmware &fw = bed.GetFirmware();
    fw.InjectFault("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, *c.failedInstall);
    fw.InjectFault("UninstallProtocolInterface", 1, EFI_ACCESS_DENIED, *c.failedUninstall);
    EXPECT_EQ(bed.Boot(), EFI_SUCCESS);
    std::vector<std::string> left;
    for (const EFI_GUID &g : bed.ImageHandleProtocols()) left.push_back(Named(g));
    EXPECT_EQ(left, c.left);
    bed.GetMachine().GetClock().Advance(500'000'000);
    EXPECT_NE(bed.Wire(0).find(std::string("Error log: ") + c.report + ", the driver stays resident\r\n"),
              std::string::npos)
        << bed.Wire(0);
    auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->AddErrorLog(add, 1, 2, 3, 4, 5, 6), EFI_SUCCESS);
    EXPECT_EQ(log->WriteIndex, 1u);
  }
}

TEST_F(StartupVisible, FailingDestructorIsReported) {
  bed_.PublishLog();
  bed_.GetFirmware().InjectFault("InstallProtocolInterface", 1, EFI_DEVICE_ERROR, sim::kErrorLogInstalledMarkerGuid);
  bed_.GetFirmware().InjectFault("UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(bed_.Boot(), EFI_DEVICE_ERROR);
  std::string wire = Wire();
  EXPECT_NE(wire.find("ASSERT_EFI_ERROR (Status = Access Denied)\r\nASSERT ModuleGlue.cpp(537): !EFI_ERROR "
                      "(Status)\r\n"),
            std::string::npos)
      << wire;
}

TEST_F(StartupVisible, UnloadHandlerWhenTheModuleHasUnloadFunctions) {
  bed_.PublishLog();
  gBuildSettings.UnloadImageCount = 1;
  EXPECT_EQ(bed_.Boot(), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *image = bed_.GetFirmware().LoadedImage(bed_.ImageHandle());
  ASSERT_EQ(image->Unload, &DriverUnloadHandler);
  EXPECT_EQ(image->Unload(bed_.ImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(ImageProtocols(), (std::vector<std::string>{"LoadedImage", "Add", "Acquire", "Installed"}));

  Testbed failing(sim::ReadyMachineConfig());
  failing.PublishLog();
  failing.GetFirmware().InjectFault("HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(failing.Boot(), EFI_SUCCESS);
  failing.GetMachine().GetClock().Advance(500'000'000);
  EXPECT_NE(failing.Wire(0).find("ASSERT ModuleEntry.cpp(126): !EFI_ERROR (Status)"), std::string::npos);
  EXPECT_EQ(failing.GetFirmware().LoadedImage(failing.ImageHandle())->Unload, nullptr);
}

}  // namespace

// A client holds the driver's protocol records and may write them; the
// image is loaded afresh each boot, so the next boot's records and state
// are the image's as built, whatever the last boot left.
TEST_F(Startup, EachBootStartsFromTheImageAsBuilt) {
  bed_.PublishLog();
  ASSERT_EQ(bed_.Boot(), EFI_SUCCESS);
  auto *add = bed_.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *mask = bed_.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  ASSERT_NE(add, nullptr);
  ASSERT_NE(mask, nullptr);
  add->AddErrorLog = nullptr;
  mask->Revision = 0;
  EXPECT_EQ(mask->SetDebugMask(mask, 0x80000046), EFI_SUCCESS);

  Testbed next(sim::DefaultMachineConfig());
  next.PublishLog();
  ASSERT_EQ(next.Boot(), EFI_SUCCESS);
  add = next.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  mask = next.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  ASSERT_NE(add, nullptr);
  ASSERT_NE(mask, nullptr);
  EXPECT_NE(add->AddErrorLog, nullptr);
  EXPECT_EQ(mask->Revision, 0x10000u);
  UINTN level = 0;
  EXPECT_EQ(mask->GetDebugMask(mask, &level), EFI_SUCCESS);
  EXPECT_NE(level, 0x80000046u);
  EXPECT_EQ(add->AddErrorLog(add, 1, 2, 3, 4, 5, 6), EFI_SUCCESS);
}
