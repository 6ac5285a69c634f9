// Every build setting by name, generated from Settings.def so that a new
// setting is known here the moment it exists.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Settings.h"
#include "Tools/Scenario/JsonReader.h"

namespace errlogsim {

struct SettingEntry {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
  void (*read)(BuildSettings &settings, const JsonNode &value);
  nlohmann::ordered_json (*value)(const BuildSettings &settings);
};

std::span<const SettingEntry> Settings();
const SettingEntry *FindSetting(std::string_view name);

}  // namespace errlogsim
