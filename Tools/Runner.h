// Running a scenario: the board built, the driver booted, the steps called,
// and everything observable afterwards collected as one JSON report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tools/Scenario.h"

namespace errlogsim {

struct RunOptions {
  bool trace = false;
  // A built ErrorLogDxe.efi to boot instead of the host build
  // (Tools/RunImage.h). It runs with the settings compiled into it; the
  // scenario's board and settings reach only the host build.
  std::optional<std::string> image;
};

struct RunOutcome {
  nlohmann::ordered_json report;
  // The log's bytes after the run; none without an error log HOB.
  std::optional<std::vector<uint8_t>> log;
};

// Once per process: the driver's module globals keep their values from one
// boot to the next. Throws ImageLoadError (Tools/RunImage.h) for an image
// that cannot run.
RunOutcome RunScenario(const Scenario &scenario, const RunOptions &options);

}  // namespace errlogsim
