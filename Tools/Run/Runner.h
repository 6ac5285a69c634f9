// Running a scenario: the board built, the driver booted, the steps called,
// and everything observable afterwards collected as one JSON report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Recorder/RunEvents.h"
#include "Tools/Run/ImageCoverage.h"
#include "Tools/Scenario/Scenario.h"

namespace errlogsim {

struct RunImage;

struct RunOptions {
  // RunOutcome::events for the trace (Tools/Writers/RunTrace.h): only the accesses
  // of these devices ("unclaimed": those no device answered); empty: all. A
  // name the board has no device of is a TraceFilterError before anything
  // runs.
  bool trace = false;
  std::vector<std::string> traceDevices;
  // Called after the boot and after every call: calls made, calls in all.
  std::function<void(uint64_t done, uint64_t total)> progress;
  bool recordEvents = false;  // RunOutcome::events
  // A built ErrorLogDxe.efi to boot instead of the host build
  // (Tools/Run/RunImage.h). It runs with the settings compiled into it; the
  // scenario's board and settings reach only the host build.
  std::optional<std::string> image;
  // With an image: called once it is loaded, before anything of it runs.
  std::function<void(const RunImage &image)> imageLoaded;
  bool coverage = false;  // RunOutcome::executed, with an image
};

struct RunOutcome {
  nlohmann::ordered_json report;
  EFI_STATUS bootStatus = EFI_SUCCESS;
  // After the run, the bytes of the log in the first error log HOB the
  // driver's walk reaches (up to the log's size, fewer where the HOB list
  // ends first); none when the walk reaches none.
  std::optional<std::vector<uint8_t>> log;
  // From the boot to the end of the run, with recordEvents or trace.
  std::optional<sim::EventLog> events;
  // With an image: the wall-clock time its calls took, for benchmarks.
  double imageCallSeconds = 0;
  // With an image and `coverage`: the instructions of the image it ran.
  std::optional<InstructionCounts> executed;
};

// The calls a scenario's steps make, nested repeats multiplied out.
uint64_t CallCount(const std::vector<Step> &steps);

// Once per process: the driver's module globals keep their values from one
// boot to the next. Throws ImageLoadError (Tools/Run/RunImage.h) for an image
// that cannot run.
RunOutcome RunScenario(const Scenario &scenario, const RunOptions &options);

}  // namespace errlogsim
