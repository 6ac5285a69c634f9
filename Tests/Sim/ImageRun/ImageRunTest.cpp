// errlog-sim run --image: the built image, run on the simulated machine,
// gives the report the host build's run of the same scenario gives: the
// same steps and handles, the same UART bytes, the same port and MMIO
// accesses in the same order with the same interrupt flag, the same log
// bytes. Scenarios that set settings are compared with a host run without
// them, as the image has its own compiled in; a board's scenario runs that
// board's image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Image/ImageRun.h"
#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Sim/ImageRun/BuiltImage.h"
#include "Tests/Sim/ImageRun/SameRun.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::Example;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::RunJson;
using errlogsimtest::TempDir;
using imagetest::BuiltImage;
using imagetest::ExpectSameRun;

// The scenario at `path` as the host build runs it with the image's
// settings: without its "settings".
std::string WithoutSettings(const TempDir &dir, const std::string &path) {
  json scenario = json::parse(ReadFile(path));
  scenario.erase("settings");
  return dir.Write("host.json", scenario.dump());
}

TEST(ImageRun, DefaultScenarioGivesTheHostBuildsReport) {
  const std::string image = BuiltImage();
  json host = RunJson({"run", "--json", "--trace"});
  json run = RunJson({"run", "--json", "--trace", "--image", image});
  ExpectSameRun(host, run);
  ASSERT_FALSE(run["image"].is_null());
  EXPECT_EQ(run["image"]["map"], image.substr(0, image.size() - 4) + ".map");
  // Well over the port accesses: each is reached through several calls.
  EXPECT_GT(run["image"]["instructions"].get<uint64_t>(), run["ioAccesses"]["total"].get<uint64_t>());
  // Firmware loads an image away from its preferred base.
  EXPECT_NE(run["image"]["loadedAt"].get<uint64_t>(), 0x140000000u);
  // Each driver call's own instructions, image runs only: nothing else runs
  // the image here, so they add up to the run's.
  ASSERT_FALSE(run["steps"].empty());
  uint64_t sum = run["boot"]["instructions"].get<uint64_t>();
  EXPECT_GT(sum, 0u);
  for (size_t i = 0; i < run["steps"].size(); i++) {
    EXPECT_FALSE(host["steps"][i].contains("instructions"));
    EXPECT_GT(run["steps"][i]["instructions"].get<uint64_t>(), 0u) << run["steps"][i];
    sum += run["steps"][i]["instructions"].get<uint64_t>();
  }
  EXPECT_FALSE(host["boot"].contains("instructions"));
  EXPECT_EQ(sum, run["image"]["instructions"].get<uint64_t>());
}

void ExpectSameRunOf(const std::string &scenarioText, const std::string &image = BuiltImage()) {
  TempDir dir;
  const std::string scenario = dir.Write("scenario.json", scenarioText);
  json host = RunJson({"run", scenario, "--json", "--trace"});
  json run = RunJson({"run", scenario, "--json", "--trace", "--image", image});
  ExpectSameRun(host, run);
}

// The image's own code through the Testbed, as the tests of the host build
// use it: an append puts the interrupt flag back as it found it, which it
// reads with pushfq, and clears it meanwhile with cli; each cli and sti is
// a write of the simulated CPU's flag, as in the host build.
TEST(ImageRun, AnAppendPutsTheInterruptFlagBackAsItFoundIt) {
  const std::string bytes = ReadFile(BuiltImage());
  sim::Testbed bed;
  bed.PublishLog();
  std::string error;
  auto image = sim::image::ImageRun::Load(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                                          std::nullopt, "image", bed.GetMachine(), bed.GetFirmware(), &error);
  ASSERT_NE(image, nullptr) << error;
  bed.UseImage(*image);
  ASSERT_EQ(bed.Boot(), EFI_SUCCESS);
  auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  ASSERT_NE(add, nullptr);
  sim::Cpu &cpu = bed.GetMachine().GetCpu();
  std::vector<bool> writes;
  cpu.SetInterruptFlagObserver([&writes](bool enabled) { writes.push_back(enabled); });
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "interrupts on" : "interrupts off");
    cpu.SetInterruptsEnabled(enabled);
    writes.clear();
    EXPECT_EQ(bed.CallDriver(add->AddErrorLog, add, 1, 2, 3, 4, 5, 6), EFI_SUCCESS);
    EXPECT_EQ(cpu.InterruptsEnabled(), enabled);
    EXPECT_EQ(writes, (std::vector<bool>{false, enabled}));
  }
}

// A failing constructor's assertion: its int3 is the CPU's breakpoint.
TEST(ImageRun, FailedAssertionIsABreakpoint) {
  ExpectSameRunOf(R"({"firmware": {"faults": [{"service": "InstallMultipleProtocolInterfaces",
                                               "status": "EFI_OUT_OF_RESOURCES"}]},
                      "hobList": {"hobs": [{"kind": "errorLog"}]}})");
}

// The paths of the image that the examples leave out, each on both builds:
// the interrupt flag off at the calls (and the boot above TPL_CALLBACK), a
// full log wrapping at its last slot, installations taken back and removals
// that fail (with a status that has no name), a failed entry whose
// destructor fails too, no HOB list among other tables.
struct PathCase {
  const char *name;
  const char *scenario;
};

const PathCase kPathCases[] = {
    {"InterruptsOffAtTplHighLevel",
     R"({"machine": {"interruptsEnabled": false}, "firmware": {"tpl": "TPL_HIGH_LEVEL"},
         "steps": [{"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}, {"call": "AcquireErrorLog"},
                   {"call": "AcquireErrorLog", "null": true}, {"call": "GetDebugMask", "null": true}]})"},
    {"AFullLogWrapsAtItsLastSlot",
     R"({"hobList": {"hobs": [{"kind": "errorLog", "emptyFlag": 0, "totalCount": 128, "readIndex": 127,
                               "writeIndex": 127}]},
         "steps": [{"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}, {"call": "AcquireErrorLog"}]})"},
    {"TheAcquireProtocolStaysWhenItCannotBeRemoved",
     R"({"firmware": {"faults": [
         {"service": "InstallProtocolInterface", "guid": "ErrorLogInstalledMarker", "status": "EFI_OUT_OF_RESOURCES"},
         {"service": "UninstallProtocolInterface", "guid": "ErrorLogAcquireProtocol",
          "status": "0x8000000000000063"}]},
         "steps": [{"call": "AcquireErrorLog"}]})"},
    {"TheAddProtocolStaysWhenItCannotBeRemoved",
     R"({"firmware": {"faults": [
         {"service": "InstallProtocolInterface", "guid": "ErrorLogAcquireProtocol", "status": "EFI_OUT_OF_RESOURCES"},
         {"service": "UninstallProtocolInterface", "guid": "ErrorLogAddProtocol", "status": "EFI_ACCESS_DENIED"}]},
         "steps": [{"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}]})"},
    {"AFailedEntryWhoseDestructorFails",
     R"({"firmware": {"faults": [
         {"service": "InstallProtocolInterface", "guid": "ErrorLogInstalledMarker", "status": "EFI_OUT_OF_RESOURCES"},
         {"service": "UninstallMultipleProtocolInterfaces", "status": "EFI_INVALID_PARAMETER"}]}})"},
    {"NoHobListAmongOtherTables",
     R"({"hobList": null, "firmware": {"configurationTable": [
         {"guid": "11111111-2222-3333-4444-555555555555", "data": "00"}]}})"},
    // The image's own DebugPrint, called as its code calls it, with what
    // none of its own messages has: a CR, a conversion it does not know,
    // warnings for %r, a negative %d, a NULL %a, an empty format, and a
    // message longer than its buffer.
    {"TheFormatterOnWhatTheImagesMessagesLeaveOut",
     R"({"steps": [
         {"call": "DebugPrint", "level": "0x80000000", "format": "cr\r\nunknown %z, %d\n", "arguments": [-2147483647]},
         {"call": "DebugPrint", "level": "0x80000000", "format": "%r %r %r\n", "arguments": [1, 2, 4]},
         {"call": "DebugPrint", "level": "0x80000000", "format": "null %a\n", "arguments": [null]},
         {"call": "DebugPrint", "level": "0x80000000", "format": ""},
         {"call": "DebugPrint", "level": "0x80000000", "format": "LONG %a\n", "arguments": ["xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]}]})"},
    {"TheFirstInstallationFails",
     R"({"firmware": {"faults": [
         {"service": "InstallProtocolInterface", "guid": "ErrorLogAddProtocol", "status": "EFI_OUT_OF_RESOURCES"}]}})"},
};

// gtest names each case by its name, not its bytes.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ImageRunPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ImageRunPath, GivesTheHostBuildsReport) { ExpectSameRunOf(GetParam().scenario); }

INSTANTIATE_TEST_SUITE_P(Paths, ImageRunPath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// The level settings the image keeps in its data, changed in a copy with
// `image --set` (its debug file and map beside it, as the build leaves
// them): the copy gives the report the host build gives with the same
// settings.
struct LevelCase {
  const char *name;
  const char *set;
  const char *scenario;
};

const LevelCase kLevelCases[] = {
    {"DefaultNonZero", "DebugPrintLevelDefault=0x80000004",
     R"({"settings": {"DebugPrintLevelDefault": "0x80000004"}})"},
    {"OverrideWithoutConfigurationTable", "DebugPrintLevelOverride=0x8000000080000004",
     R"({"settings": {"DebugPrintLevelOverride": "0x8000000080000004"}, "hobList": null})"},
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class ImageRunLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ImageRunLevel, InItsDataGivesTheHostBuildsReport) {
  TempDir dir;
  const std::string copy = dir.Path("ErrorLogDxe.efi");
  CliResult set = RunCli({"image", BuiltImage(), "--set", GetParam().set, "-o", copy});
  ASSERT_EQ(set.status, 0) << set.err;
  const std::filesystem::path built = std::filesystem::path(BuiltImage()).parent_path();
  for (const char *beside : {"ErrorLogDxe.debug.efi", "ErrorLogDxe.map"}) {
    std::filesystem::copy_file(built / beside, dir.Dir() / beside);
  }
  ExpectSameRunOf(GetParam().scenario, copy);
}

INSTANTIATE_TEST_SUITE_P(Levels, ImageRunLevel, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase> &info) { return info.param.name; });

// Examples whose steps call the driver's own functions, which only the host
// build exposes (the list is Tests/Sim/ImageRun/CMakeLists.txt's).
const std::vector<std::string> &HostBuildOnlyExamples() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    std::string text = ERRLOG_HOST_BUILD_ONLY_EXAMPLES;
    for (size_t start = 0; start < text.size();) {
      size_t comma = std::min(text.find(',', start), text.size());
      list.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return list;
  }();
  return names;
}

// A step that calls a driver function the image does not expose is refused
// with --image, naming the step, rather than run on the host build.
TEST(ImageRun, HostBuildOnlyStepsAreRefused) {
  ASSERT_FALSE(HostBuildOnlyExamples().empty());
  for (const std::string &name : HostBuildOnlyExamples()) {
    const std::string path = Example(name + ".json");
    CliResult result = RunCli({"run", path, "--image", BuiltImage("")});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("only the host build exposes"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  CliResult inRepeat = RunCli({"run", "-", "--image", BuiltImage("")},
                              {.in = R"({"steps": [{"repeat": 2, "step": {"call": "GetSerialRegisterBase"}}]})"});
  EXPECT_EQ(inRepeat.status, 2);
  EXPECT_NE(inRepeat.err.find("steps[0].step: GetSerialRegisterBase calls a function"), std::string::npos)
      << inRepeat.err;
}

class ImageRunExample : public ::testing::TestWithParam<std::string> {};

TEST_P(ImageRunExample, MatchesTheHostBuild) {
  imagetest::Tally().Begin("examples");
  TempDir dir;
  const std::string path = Example(GetParam() + ".json");
  const json scenario = json::parse(ReadFile(path));
  const std::string board = scenario.value("board", "");
  // Three million accesses to a stuck UART: the counts by device are
  // compared, not gigabytes of their sequence.
  const bool trace = GetParam() != "stuck-uart-and-faults";
  std::vector<std::string> hostArgs = {"run", WithoutSettings(dir, path), "--json"};
  std::vector<std::string> imageArgs = {"run", path, "--json", "--image", BuiltImage(board)};
  if (trace) {
    hostArgs.push_back("--trace");
    imageArgs.push_back("--trace");
  }
  ExpectSameRun(RunJson(hostArgs), RunJson(imageArgs));
}

std::vector<std::string> Examples() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(ERRLOG_SIM_EXAMPLES_DIR)) {
    const std::string name = entry.path().stem().string();
    if (std::find(HostBuildOnlyExamples().begin(), HostBuildOnlyExamples().end(), name) !=
        HostBuildOnlyExamples().end()) {
      continue;
    }
    if (entry.path().extension() == ".json") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Examples, ImageRunExample, ::testing::ValuesIn(Examples()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string id = info.param;
                           for (char &c : id) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return id;
                         });

}  // namespace
