// Dumps for the tests of errlog-sim decode: a log in a GUID HOB of its own,
// or in a HOB list after a level HOB, as the simulator's HOB builder lays
// them out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Sim/Testbed.h"

namespace errlogsimtest {

inline std::span<const uint8_t> Bytes(const std::string &text) {
  return std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

inline std::string LogBytes(const ErrorLogBuffer &log) {
  return std::string(reinterpret_cast<const char *>(&log), sizeof(log));
}

// The log's GUID HOB alone, with `hobLength` in its header if given.
inline std::string GuidHobAround(const std::string &log, std::optional<uint16_t> hobLength = std::nullopt) {
  sim::HobListBuilder builder(false);
  builder.AddGuidHob(sim::kErrorLogHobGuid, Bytes(log), hobLength);
  auto *bytes = static_cast<const char *>(builder.Build(false));
  return std::string(bytes, builder.Size());
}

// A handoff HOB, a level HOB (with `otherLength` as its HobLength if
// given), the log's HOB and an end HOB.
inline std::string HobListAround(const std::string &log, std::optional<uint16_t> otherLength = std::nullopt) {
  sim::HobListBuilder builder;
  const uint64_t level = 0x80000000;
  builder.AddGuidHobOf(sim::kGenericVariableGuid, level, otherLength);
  builder.AddGuidHob(sim::kErrorLogHobGuid, Bytes(log));
  auto *bytes = static_cast<const char *>(builder.Build());
  return std::string(bytes, builder.Size());
}

}  // namespace errlogsimtest
