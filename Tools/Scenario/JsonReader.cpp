#include "Tools/Scenario/JsonReader.h"

#include <algorithm>
#include <cctype>

namespace errlogsim {

namespace {

std::string ChildPath(const std::string &parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string Describe(const nlohmann::ordered_json &value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// nlohmann's message without its exception id and "parse error at ".
std::pair<std::string, std::string> SplitParseError(const std::string &what) {
  std::string text = what;
  if (size_t close = text.find("] "); text.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    text = text.substr(close + 2);
  }
  const std::string prefix = "parse error at ";
  if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
  if (size_t colon = text.find(": "); colon != std::string::npos) {
    return {text.substr(0, colon), text.substr(colon + 2)};
  }
  return {"(text)", text};
}

}  // namespace

namespace {

// A first, linear pass over the text: the parser keeps the last of two equal
// keys silently, and a scenario with a field given twice almost always has a
// typo in one of them; nesting deeper than kMaxJsonDepth is refused before
// anything recursive sees the document.
class JsonShapeCheck : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit JsonShapeCheck(const std::string &text) : text_(text) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t &) override { return Value(); }
  bool string(string_t &) override { return Value(); }
  bool binary(binary_t &) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t &key) override {
    Frame &frame = stack_.back();
    frame.key = key;
    if (!frame.keys.insert(key).second) throw ScenarioError(ChildPath(frame.path, key), "field given twice");
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error) override {
    auto [where, message] = SplitParseError(error.what());
    // A number too large for a double carries no place of its own.
    if (where == "(text)") where = LineAndColumn(position);
    throw ScenarioError(where, message);
  }

 private:
  struct Frame {
    bool isObject;
    std::string path;
    size_t index = 0;
    std::set<std::string> keys;
    std::string key;
  };

  std::string ChildPathHere() const {
    if (stack_.empty()) return "";
    const Frame &parent = stack_.back();
    return parent.isObject ? ChildPath(parent.path, parent.key)
                           : parent.path + "[" + std::to_string(parent.index) + "]";
  }
  bool Open(bool isObject) {
    std::string path = ChildPathHere();
    if (stack_.size() >= kMaxJsonDepth) {
      throw ScenarioError(path, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    stack_.push_back({isObject, std::move(path), 0, {}, {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return Value();
  }
  bool Value() {
    if (!stack_.empty() && !stack_.back().isObject) stack_.back().index++;
    return true;
  }

  // The parser's position is the count of characters read, the offending
  // token's last included.
  std::string LineAndColumn(std::size_t position) const {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < std::min(position, text_.size()); i++) {
      column = text_[i] == '\n' ? 0 : column + 1;
      if (text_[i] == '\n') line++;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

  const std::string &text_;
  std::vector<Frame> stack_;
};

}  // namespace

nlohmann::ordered_json ParseJsonText(const std::string &text) {
  JsonShapeCheck check(text);
  nlohmann::ordered_json::sax_parse(text, &check);
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error &error) {
    auto [where, message] = SplitParseError(error.what());
    throw ScenarioError(where, message);
  }
}

void JsonNode::Fail(const std::string &message) const {
  throw ScenarioError(path_.empty() ? "(top level)" : path_, message);
}

uint64_t JsonNode::Unsigned(uint64_t max) const {
  std::optional<uint64_t> value;
  if (value_->is_number_unsigned()) {
    value = value_->get<uint64_t>();
  } else if (value_->is_number_integer()) {
    Fail("expected a number from 0 to " + std::to_string(max) + ", got " + Describe(*value_));
  } else if (value_->is_string()) {
    value = ParseUnsigned(value_->get_ref<const std::string &>());
  }
  if (!value) Fail("expected a whole number (or a string such as \"0x3F8\"), got " + Describe(*value_));
  if (*value > max) Fail("expected a number from 0 to " + std::to_string(max) + ", got " + Describe(*value_));
  return *value;
}

bool JsonNode::Bool() const {
  if (!value_->is_boolean()) Fail("expected true or false, got " + Describe(*value_));
  return value_->get<bool>();
}

std::string JsonNode::String() const {
  if (!value_->is_string()) Fail("expected a string, got " + Describe(*value_));
  return value_->get<std::string>();
}

std::vector<uint8_t> JsonNode::HexBytes() const {
  std::string text = String();
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) Fail("expected hex digits, got '" + std::string(1, c) + "'");
    digits += c;
  }
  if (digits.size() % 2 != 0) Fail("expected hex digits in pairs, got " + std::to_string(digits.size()) + " digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<JsonNode> JsonNode::Array() const {
  if (!value_->is_array()) Fail("expected an array, got " + Describe(*value_));
  std::vector<JsonNode> items;
  for (size_t i = 0; i < value_->size(); i++) {
    items.emplace_back((*value_)[i], path_ + "[" + std::to_string(i) + "]");
  }
  return items;
}

JsonObject JsonNode::Object() const { return JsonObject(*this); }

JsonObject::JsonObject(const JsonNode &node) : node_(node) {
  if (!node.Json().is_object()) node.Fail("expected an object, got " + Describe(node.Json()));
}

bool JsonObject::Has(std::string_view key) const { return node_.Json().contains(key); }

std::optional<JsonNode> JsonObject::Optional(std::string_view key) {
  used_.insert(std::string(key));
  auto found = node_.Json().find(key);
  if (found == node_.Json().end()) return std::nullopt;
  return JsonNode(*found, ChildPath(node_.Path(), key));
}

JsonNode JsonObject::Required(std::string_view key) {
  std::optional<JsonNode> node = Optional(key);
  if (!node) Fail("missing field \"" + std::string(key) + "\"");
  return *node;
}

void JsonObject::Done() const {
  for (const auto &[key, value] : node_.Json().items()) {
    if (!used_.contains(key)) {
      std::string known;
      for (const std::string &name : used_) known += (known.empty() ? "" : ", ") + name;
      throw ScenarioError(ChildPath(node_.Path(), key), "unknown field (fields here: " + known + ")");
    }
  }
}

}  // namespace errlogsim
