// Reads a device model's configuration from its object in a scenario, by
// the fields the configuration declares (Sim/Machine/ModelFields.h): a field
// the object leaves out keeps its value, a field it has that the model does
// not declare is refused, as is a value out of its range.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Machine/ModelFields.h"
#include "Tools/Scenario/JsonReader.h"

namespace errlogsim {

class JsonModelFields {
 public:
  explicit JsonModelFields(JsonObject &object) : object_(object) {}

  void Flag(const char *name, bool &value) {
    if (auto v = object_.Optional(name)) value = v->Bool();
  }
  template <typename T>
  void Number(const char *name, T &value, uint64_t min = 0, uint64_t max = std::numeric_limits<T>::max()) {
    if (auto v = object_.Optional(name)) value = Read<T>(*v, min, max);
  }
  template <typename T>
  void Number(const char *name, std::optional<T> &value) {
    if (auto v = object_.Optional(name)) value = Read<T>(*v, 0, std::numeric_limits<T>::max());
  }
  template <typename T>
  void Required(const char *name, T &value) {
    value = Read<T>(object_.Required(name), 0, std::numeric_limits<T>::max());
  }
  template <typename Config>
  void Object(const char *name, Config &config) {
    if (auto v = object_.Optional(name)) Read(v->Object(), config);
  }
  template <typename Config>
  void List(const char *name, std::vector<Config> &items) {
    if (auto v = object_.Optional(name)) {
      items.clear();
      for (const JsonNode &item : v->Array()) Read(item.Object(), items.emplace_back());
    }
  }

  // All of `object` into `config`.
  template <typename Config>
  static void Read(JsonObject object, Config &config) {
    JsonModelFields fields(object);
    config.DeclareFields(fields);
    object.Done();
  }

 private:
  template <typename T>
  static T Read(const JsonNode &node, uint64_t min, uint64_t max) {
    const uint64_t value = node.Unsigned(max);
    if (value < min) node.Fail("expected a number from " + std::to_string(min) + " to " + std::to_string(max));
    return static_cast<T>(value);
  }

  JsonObject &object_;
};

}  // namespace errlogsim
