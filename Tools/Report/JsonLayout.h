// JSON laid out for people to read and edit: an object or array that holds
// no object is written on one line, anything else one member a line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace errlogsim {

std::string LayoutJson(const nlohmann::ordered_json &value);

}  // namespace errlogsim
