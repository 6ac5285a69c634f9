#include "Tools/Report/JsonLayout.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

// Whether any member, at any depth, is an object.
bool HoldsObject(const json &value) {
  if (!value.is_structured()) return false;
  for (const json &member : value) {
    if (member.is_object() || HoldsObject(member)) return true;
  }
  return false;
}

std::string OneLine(const json &value) {
  if (value.is_object()) {
    std::string text = "{";
    for (const auto &[key, member] : value.items()) {
      text += (text.size() == 1 ? "" : ", ") + json(key).dump() + ": " + OneLine(member);
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (const json &member : value) text += (text.size() == 1 ? "" : ", ") + OneLine(member);
    return text + "]";
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Lay(const json &value, const std::string &indent, std::string &out) {
  if (!HoldsObject(value)) {
    out += OneLine(value);
    return;
  }
  const std::string inner = indent + "  ";
  const bool object = value.is_object();
  out += object ? "{\n" : "[\n";
  size_t left = value.size();
  for (const auto &[key, member] : value.items()) {
    out += inner;
    if (object) out += json(key).dump() + ": ";
    Lay(member, inner, out);
    out += --left == 0 ? "\n" : ",\n";
  }
  out += indent + (object ? "}" : "]");
}

}  // namespace

std::string LayoutJson(const json &value) {
  std::string out;
  Lay(value, "", out);
  return out + "\n";
}

}  // namespace errlogsim
