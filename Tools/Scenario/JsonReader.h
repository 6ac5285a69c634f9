// Reading a scenario document field by field: every value knows its place
// ("steps[3].values"), so an error names it; numbers may be written as JSON
// numbers or as strings ("0x3F8"); an object's fields that nobody asked for
// are errors, which catches typos.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostLib/Numbers.h"

namespace errlogsim {

// What is wrong with a scenario, and where: `Where()` is a field path, or a
// line and column for text that is not JSON.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string where, const std::string &message)
      : std::runtime_error(message), where_(std::move(where)) {}
  const std::string &Where() const { return where_; }

 private:
  std::string where_;
};

// How deep arrays and objects may nest in a scenario; a real one needs fewer
// than ten levels.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses JSON text in time linear in its length; a syntax error, a field
// given twice in one object or nesting deeper than kMaxJsonDepth is a
// ScenarioError.
nlohmann::ordered_json ParseJsonText(const std::string &text);

class JsonObject;

class JsonNode {
 public:
  JsonNode(const nlohmann::ordered_json &value, std::string path) : value_(&value), path_(std::move(path)) {}

  const nlohmann::ordered_json &Json() const { return *value_; }
  const std::string &Path() const { return path_; }
  [[noreturn]] void Fail(const std::string &message) const;

  bool IsNull() const { return value_->is_null(); }
  bool IsString() const { return value_->is_string(); }
  // A whole number from 0 to `max`: a JSON number, or a string in decimal or
  // with a 0x prefix.
  uint64_t Unsigned(uint64_t max) const;
  uint8_t U8() const { return static_cast<uint8_t>(Unsigned(0xFF)); }
  uint16_t U16() const { return static_cast<uint16_t>(Unsigned(0xFFFF)); }
  uint32_t U32() const { return static_cast<uint32_t>(Unsigned(0xFFFFFFFF)); }
  uint64_t U64() const { return Unsigned(UINT64_MAX); }
  bool Bool() const;
  std::string String() const;
  // Bytes written as hex digits; spaces, colons and dashes between bytes are
  // allowed ("de ad be ef").
  std::vector<uint8_t> HexBytes() const;
  std::vector<JsonNode> Array() const;
  JsonObject Object() const;

 private:
  const nlohmann::ordered_json *value_;
  std::string path_;
};

class JsonObject {
 public:
  explicit JsonObject(const JsonNode &node);
  const std::string &Path() const { return node_.Path(); }
  [[noreturn]] void Fail(const std::string &message) const { node_.Fail(message); }

  bool Has(std::string_view key) const;
  std::optional<JsonNode> Optional(std::string_view key);
  JsonNode Required(std::string_view key);
  // Fails on the first field not asked for.
  void Done() const;

 private:
  JsonNode node_;
  std::set<std::string, std::less<>> used_;
};

// The N numbers of an array, each at most `max`; `what` names them in the
// line that refuses an array of another length.
template <size_t N>
std::array<uint64_t, N> NumberArray(const JsonNode &node, uint64_t max, const char *what) {
  std::vector<JsonNode> items = node.Array();
  if (items.size() != N) {
    node.Fail("expected " + std::to_string(N) + " " + what + ", got " + std::to_string(items.size()));
  }
  std::array<uint64_t, N> values{};
  for (size_t i = 0; i < N; i++) values[i] = items[i].Unsigned(max);
  return values;
}

}  // namespace errlogsim
