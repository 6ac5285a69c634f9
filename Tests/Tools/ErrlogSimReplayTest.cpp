// errlog-sim decode --scenario: the scenario of a dump hands the driver
// exactly the dump's memory. A run of it leaves the dumped log as it was,
// byte for byte; its HOB list holds the dump's HOBs in order; and the
// driver's entry returns what decode says it returns, refusals included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Hob.h"
#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Tools/ErrlogSimDumps.h"
#include "Tools/Scenario/Scenario.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::GuidHobAround;
using errlogsimtest::HobListAround;
using errlogsimtest::LogBytes;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

// A log that has wrapped: 300 appends, full, with the oddities a field log
// may have (a SlotNumber not its own, a Reserved that is not 0).
ErrorLogBuffer WrappedLog() {
  ErrorLogBuffer log = sim::MakeLog({.emptyFlag = 0, .totalCount = 300, .readIndex = 44, .writeIndex = 44});
  for (uint16_t slot = 0; slot < ERROR_LOG_MAX_ENTRIES; slot++) {
    log.Slots[slot].SlotNumber = slot;
    for (uint32_t &value : log.Slots[slot].Values.Values) value = 0xE0000000u + slot;
  }
  log.Slots[7].SlotNumber = 900;
  log.Slots[9].Reserved = 0xBEEF;
  log.Slots[100] = {};  // all zero
  return log;
}

std::string Hobs(sim::HobListBuilder &builder, bool end) {
  const auto *bytes = static_cast<const char *>(builder.Build(end));
  return std::string(bytes, builder.Size());
}

// A HOB list of every kind of HOB: a resource HOB with Reserved set, a
// level HOB too short for its level, a GUID HOB of another name, the log,
// and an end HOB with Reserved set; bytes after the end HOB are not part of
// the list.
std::string EveryKindOfHob(const ErrorLogBuffer &log) {
  sim::HobListBuilder builder;
  const uint8_t resource[40] = {1, 2, 3};
  builder.AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, resource).SetReserved(0x12345678);
  builder.AddGuidHob(sim::kGenericVariableGuid, {}, 24);
  const uint8_t other[5] = {9, 8, 7, 6, 5};
  builder.AddGuidHob({0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}}, other);
  builder.AddGuidHobOf(sim::kErrorLogHobGuid, log);
  builder.AddEndHob().SetReserved(1);
  return Hobs(builder, false) + std::string(40, '\xAA');
}

// The log, then a HOB whose HobLength runs past the end of the dump.
std::string CutAfterTheLog(const ErrorLogBuffer &log) {
  sim::HobListBuilder builder;
  builder.AddGuidHobOf(sim::kErrorLogHobGuid, log);
  const uint8_t body[8] = {};
  builder.AddHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, body, 0x800);
  return Hobs(builder, false);
}

// The HOB list a scenario hands over, as the run lays it out.
std::string ScenarioHobList(const std::string &scenarioText) {
  const errlogsim::Scenario scenario = errlogsim::ParseScenario(scenarioText, "replay");
  sim::HobListBuilder builder = errlogsim::MakeHobList(*scenario.hobList);
  return Hobs(builder, scenario.hobList->end);
}

struct ReplayCase {
  const char *name;
  std::string dump;
  const char *entry;  // the status the driver's entry returns
};

std::vector<ReplayCase> ReplayCases() {
  const ErrorLogBuffer wrapped = WrappedLog();
  const std::string log = LogBytes(wrapped);
  ErrorLogBuffer badIndex = wrapped;
  badIndex.ReadIndex = 200;
  return {
      {"a raw log that has wrapped", log, "EFI_SUCCESS"},
      {"its GUID HOB", GuidHobAround(log), "EFI_SUCCESS"},
      {"a HOB list of it", HobListAround(log), "EFI_SUCCESS"},
      {"a HOB list of every kind of HOB", EveryKindOfHob(wrapped), "EFI_SUCCESS"},
      {"a HOB list cut inside a HOB after the log", CutAfterTheLog(wrapped), "EFI_SUCCESS"},
      {"a raw log with ReadIndex 200", LogBytes(badIndex), "EFI_VOLUME_CORRUPTED"},
      {"a GUID HOB with HobLength 32", GuidHobAround(log, 32), "EFI_VOLUME_CORRUPTED"},
      {"a log HOB one slot short", HobListAround(log.substr(0, log.size() - sizeof(ErrorLogEntry))),
       "EFI_VOLUME_CORRUPTED"},
      {"a HobLength of 0 before the log", HobListAround(log, 0), "EFI_NOT_FOUND"},
      {"an unaligned HobLength before the log", HobListAround(log, 33), "EFI_NOT_FOUND"},
      {"half a HOB header", HobListAround(log).substr(0, 60), "EFI_NOT_FOUND"},
  };
}

// One test a case, so that their runs (each made again on the image under
// ImageRunToolTests) go side by side.
class ErrlogSimReplay : public ::testing::TestWithParam<size_t> {};

TEST_P(ErrlogSimReplay, ARunOfTheScenarioHandsTheDriverTheDumpsMemory) {
  const ReplayCase c = ReplayCases()[GetParam()];
  TempDir temp;
  {
    SCOPED_TRACE(c.name);
    const std::string dump = temp.Write("dump.bin", c.dump);
    const std::string scenario = temp.Path("replay.json");
    const json decoded = json::parse(RunCli({"decode", dump, "--json"}).out);
    CliResult written = RunCli({"decode", dump, "--scenario", scenario});
    EXPECT_EQ(written.status, std::string(c.entry) == "EFI_SUCCESS" ? 0 : 1) << written.err;
    const std::string text = ReadFile(scenario);
    ASSERT_FALSE(text.empty()) << written.err;

    // The HOBs, in order: from the dump's own handoff HOB, or after the
    // simulator's for a log or a GUID HOB.
    const std::string list = ScenarioHobList(text);
    const json &walked = decoded.contains("hobs") ? decoded["hobs"] : json::array();
    const bool ownHandoff = !walked.empty() && walked[0]["type"] == EFI_HOB_TYPE_HANDOFF;
    const size_t from = decoded["format"] == "raw" ? sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GUID_TYPE)
                        : ownHandoff               ? 0
                                                   : sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    const size_t compared = std::min(list.size() - from, c.dump.size());
    EXPECT_EQ(list.substr(from, compared), c.dump.substr(0, compared));
    // As far as the walk read, at least: the last header it read.
    const size_t read = walked.empty() ? sizeof(ErrorLogBuffer) : walked.back()["offset"].get<size_t>() + 8;
    EXPECT_GE(compared, std::min(read, c.dump.size()));

    const std::string after = temp.Path("after.bin");
    CliResult run = RunCli({"run", scenario, "--json", "--dump-log", after});
    const json report = json::parse(run.out);
    EXPECT_EQ(report["boot"]["status"], c.entry);
    if (decoded.contains("log")) {
      const size_t dataOffset = decoded.contains("logHob") ? decoded["logHob"]["dataOffset"].get<size_t>() : 0;
      EXPECT_EQ(ReadFile(after), c.dump.substr(dataOffset, sizeof(ErrorLogBuffer)));
      EXPECT_EQ(report["log"]["header"], decoded["log"]["header"]);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(report["log"].is_null());
    }

    // With a step, the run shows what the driver does on this hand-over.
    json withStep = json::parse(text);
    withStep["steps"] = json::array({{{"call", "AddErrorLog"}, {"values", {1, 2, 3, 4, 5, 6}}}});
    const json stepped = json::parse(RunCli({"run", temp.Write("step.json", withStep.dump()), "--json"}).out);
    const json &add = stepped["steps"][0];
    if (std::string(c.entry) == "EFI_SUCCESS") {
      EXPECT_EQ(add["status"], "EFI_SUCCESS");
      EXPECT_EQ(stepped["log"]["header"]["totalCount"], decoded["log"]["header"]["totalCount"].get<int>() + 1);
    } else {
      EXPECT_EQ(add["skipped"], "ErrorLogAddProtocol is not on the image handle");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ErrlogSimDumps, ErrlogSimReplay, ::testing::Range(size_t{0}, ReplayCases().size()));

TEST(ErrlogSimReplayDump, ADumpWithoutTheWholeLogGetsNoScenario) {
  const std::string log = LogBytes(WrappedLog());
  const struct {
    const char *name;
    std::string dump;
    std::string line;  // the last line on stderr, after the file's name
  } cases[] = {
      {"an empty file", "", "no scenario: the file is empty"},
      {"a raw log cut short", log.substr(0, 100),
       "no scenario: the log's 3592 bytes are not all in the dump (100 bytes)"},
      {"a log HOB cut short", GuidHobAround(log).substr(0, 1000),
       "no scenario: the log's 3592 bytes are not all in the dump (976 bytes)"},
  };
  TempDir temp;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dump = temp.Write("dump.bin", c.dump);
    CliResult result = RunCli({"decode", dump, "--scenario", temp.Path("replay.json")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(dump + ": " + c.line + "\n")) << result.err;
    EXPECT_FALSE(std::filesystem::exists(temp.Path("replay.json")));
  }
}

TEST(ErrlogSimReplayDump, DashWritesTheScenarioToStandardOutputAlone) {
  TempDir temp;
  const std::string dump = temp.Write("dump.bin", LogBytes(WrappedLog()));
  CliResult result = RunCli({"decode", dump, "--scenario", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  const json scenario = json::parse(result.out);
  EXPECT_EQ(scenario["hobList"]["hobs"][0]["totalCount"], 300);
  EXPECT_EQ(scenario["steps"], json::array());

  CliResult both = RunCli({"decode", dump, "--scenario", "-", "--json"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err,
            "errlog-sim: decode: --json and --scenario - would both write to standard output; see 'errlog-sim "
            "decode --help'\n");
}

}  // namespace
