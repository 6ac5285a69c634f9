// What `run --fail-on` looks for in a run: a failed assertion, an error from
// the image entry, bytes a UART lost, and a hang.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Tools/Run/Runner.h"

namespace errlogsim {

struct RunCondition {
  std::string_view name;     // as --fail-on names it
  std::string_view meaning;  // for the help and the docs
};
std::span<const RunCondition> RunConditions();

// One member per condition, by name: null when the run did not meet it,
// otherwise the one line that says what showed it.
nlohmann::ordered_json ConditionsMet(const RunOutcome &outcome);

}  // namespace errlogsim
