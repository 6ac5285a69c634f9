// The trace of a run: every port and MMIO access, or only those of the
// devices --trace names, each with its place among all of them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Machine/IoBus.h"
#include "Sim/Machine/MmioBus.h"

namespace errlogsim {

// A name in --trace's list that no device of the board has.
class TraceFilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name that selects the accesses no device answered.
inline constexpr char kUnclaimedDevice[] = "unclaimed";

// Throws TraceFilterError for a name in `devices` that is neither a device
// of either bus (as the report's access counts name them) nor "unclaimed".
void CheckTraceDevices(const sim::IoBus &io, const sim::MmioBus &mmio, const std::vector<std::string> &devices);

// {"io": [...], "mmio": [...]}; `devices` empty: every access.
nlohmann::ordered_json TraceJson(const sim::IoBus &io, const sim::MmioBus &mmio,
                                 const std::vector<std::string> &devices);

}  // namespace errlogsim
