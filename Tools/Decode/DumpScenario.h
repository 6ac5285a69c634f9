// The scenario of a field dump: a hand-over that is exactly the dump's
// memory, so that `run` shows what the driver does on it. A raw log or a
// GUID HOB goes into a HOB list of its own (a handoff HOB first); a HOB list
// is given HOB by HOB as the driver's walk reads it, its handoff HOB as it
// was dumped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "Tools/Decode/LogDecoder.h"

namespace errlogsim {

struct DumpScenarioOutcome {
  std::optional<nlohmann::ordered_json> scenario;
  std::string problem;  // why there is none
};

// `bytes` are what decode read and `decoded` its decoding of them; `name`
// names the dump in the scenario's description. A dump whose log HOB (or
// raw log) ends before the log's 3592 bytes while its HobLength covers them
// gets no scenario: the bytes the driver would take are not in it.
DumpScenarioOutcome ScenarioFromDump(std::span<const uint8_t> bytes, const DecodeOutcome &decoded,
                                     const std::string &name);

}  // namespace errlogsim
