// Setting values the driver cannot run with, refused where they are set (a
// board file, a scenario's settings) with the setting's name. The rules are
// the driver's own (Platform/Include/SettingsRules.h), which the image build
// also checks at compile time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Include/Settings.h"

namespace errlogsim {

struct SettingsProblem {
  std::string setting;  // the setting to change
  std::string message;
  std::vector<std::string> involved;  // every setting of the combination, `setting` first
};

// The first combination of `settings` the driver cannot run with.
std::optional<SettingsProblem> FindUnusableSettings(const BuildSettings &settings);

}  // namespace errlogsim
