// Running a scenario: the board built, the driver booted, the steps called,
// and everything observable afterwards collected as one JSON report.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Events.h"
#include "Tools/Scenario.h"

namespace errlogsim {

struct RunOptions {
  bool trace = false;
  bool recordEvents = false;  // RunOutcome::events
};

struct RunOutcome {
  nlohmann::ordered_json report;
  // The log's bytes after the run; none without an error log HOB.
  std::optional<std::vector<uint8_t>> log;
  // From the boot to the end of the run, with recordEvents.
  std::optional<sim::EventLog> events;
};

// Once per process: the driver's module globals keep their values from one
// boot to the next.
RunOutcome RunScenario(const Scenario &scenario, const RunOptions &options);

}  // namespace errlogsim
