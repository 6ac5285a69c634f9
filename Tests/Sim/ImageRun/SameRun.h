// Whether the built image's run of a scenario is the host build's run of it,
// and a tally of the comparisons a test process made, for the table that
// Tests/Sim/ImageRun/comparison-table.py prints.
//
// This is the one place that says what may differ between the two runs:
// - "image": only an image run has it (its file, where it was loaded, its
//   instructions);
// - "instructions" of each step and of the boot: only an image run counts
//   them;
// - "settingsChanged" and the scenario's "origin": the image keeps the
//   settings it was built with, so the host build runs the scenario without
//   its "settings", from a file of the test's own.
// Everything else is compared: each step's result and new handles, the
// bytes on both UARTs and their registers, every port and MMIO access in
// order with its value, time and interrupt flag (with --trace), the log's
// bytes afterwards, the handles and their protocols, the firmware's calls.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace imagetest {

using nlohmann::json;

inline json WithoutImageOnlyParts(json report) {
  report.erase("image");
  report.erase("settingsChanged");
  if (report.contains("scenario")) report["scenario"].erase("origin");
  if (report.contains("boot")) report["boot"].erase("instructions");
  for (const char *list : {"stepsBeforeBoot", "steps"}) {
    if (!report.contains(list)) continue;
    for (json &step : report[list]) step.erase("instructions");
  }
  return report;
}

// What a test process compared, written at its end to
// ERRLOG_IMAGE_COMPARISON_DIR (the build's image-comparison/) as
// KIND-PID.json, for the table. A process that compared nothing writes
// nothing.
struct Comparison {
  std::string kind;  // "examples", "tools"
  std::string test;  // the first test that compared
  uint64_t scenarios = 0;
  uint64_t accesses = 0;
  uint64_t differences = 0;
  std::map<std::string, uint64_t> notCompared;  // by why

  // Counts what follows for `what`, as the running test's.
  void Begin(const char *what) {
    kind = what;
    if (!test.empty()) return;
    if (const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      test = std::string(info->test_suite_name()) + "." + info->name();
    }
  }

  ~Comparison() {
    if (kind.empty()) return;
    const std::filesystem::path dir = ERRLOG_IMAGE_COMPARISON_DIR;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::ofstream(dir / (kind + "-" + std::to_string(::getpid()) + ".json")) << json{{"test", test},
                                                                                     {"scenarios", scenarios},
                                                                                     {"accesses", accesses},
                                                                                     {"differences", differences},
                                                                                     {"notCompared", notCompared}}
                                                                                    .dump()
                                                                             << "\n";
  }
};

inline Comparison &Tally() {
  static Comparison tally;
  return tally;
}

inline uint64_t AccessesOf(const json &report) {
  if (report.contains("trace")) return report["trace"]["io"].size() + report["trace"]["mmio"].size();
  return report["ioAccesses"]["total"].get<uint64_t>() + report["mmioAccesses"]["total"].get<uint64_t>();
}

// `host` is the host build's report, `image` the image's, both from --json;
// counted in Tally() for whatever kind Begin named, if any.
inline void ExpectSameRun(const json &host, const json &image) {
  ASSERT_TRUE(host["image"].is_null());
  ASSERT_FALSE(image["image"].is_null());
  const json expected = WithoutImageOnlyParts(host);
  const json actual = WithoutImageOnlyParts(image);
  Comparison &tally = Tally();
  tally.scenarios++;
  tally.accesses += AccessesOf(actual);
  for (const auto &[key, value] : expected.items()) {
    if (actual.contains(key) && actual[key] == value) continue;
    tally.differences++;
    ADD_FAILURE() << key << " differs:\nhost:  " << value.dump().substr(0, 600)
                  << "\nimage: " << (actual.contains(key) ? actual[key].dump().substr(0, 600) : "(none)");
  }
  for (const auto &[key, value] : actual.items()) {
    if (expected.contains(key)) continue;
    tally.differences++;
    ADD_FAILURE() << key << " is only in the image's report: " << value.dump().substr(0, 600);
  }
}

}  // namespace imagetest
