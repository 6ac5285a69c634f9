#include "HostLib/BoardFile.h"

#include "HostLib/Numbers.h"

namespace errlogsim {

namespace {

// A type a board file cannot write stops the build here: a throw is no
// constant expression.
constexpr SettingShape ShapeOf(std::string_view name, std::string_view type) {
  if (type == "UINT8") return {name, type, SettingKind::Unsigned, 8};
  if (type == "UINT16") return {name, type, SettingKind::Unsigned, 16};
  if (type == "UINT32") return {name, type, SettingKind::Unsigned, 32};
  if (type == "UINT64") return {name, type, SettingKind::Unsigned, 64};
  if (type == "BOOLEAN") return {name, type, SettingKind::Boolean, 0};
  if (type == "SerialPciDeviceListType") return {name, type, SettingKind::ByteList, 0};
  throw "Settings.def declares a type that board files cannot write";
}

#define SETTING(Type, Name, Value, Meaning) ShapeOf(#Name, #Type),
constexpr SettingShape kShapes[] = {
#include "Settings.def"
};
#undef SETTING

// SerialPciDeviceList: 4-byte entries (device, function, PM control offset
// as 16 bits little-endian); the first entry whose device is 0xFF ends it.
constexpr size_t kEntryBytes = 4;
constexpr uint8_t kListEnd = 0xFF;

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsName(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Written as a number, whether or not it fits in 64 bits.
bool IsNumeral(std::string_view text) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) return false;
  }
  return true;
}

// `what` names the setting, and the byte of a list.
uint64_t ReadNumber(std::string_view text, unsigned bits, std::string_view type, const std::string &what,
                    unsigned line) {
  if (!IsNumeral(text)) {
    throw BoardFileError(line, what + ": '" + std::string(text) + "' is not a number (decimal or 0x hex)");
  }
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  std::optional<uint64_t> value = ParseUnsigned(text);
  if (!value || *value > max) {
    throw BoardFileError(line, what + ": " + std::string(text) + " does not fit in " + std::string(type) +
                                   " (at most " + Hex(max) + ")");
  }
  return *value;
}

std::vector<uint8_t> ReadByteList(std::string_view text, const std::string &what, unsigned line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(kBlanks, at)) != std::string_view::npos) {
    size_t end = text.find_first_of(kBlanks, at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  if (words.size() > kSerialPciDeviceListBytes) {
    throw BoardFileError(line, what + ": " + std::to_string(words.size()) + " bytes, at most " +
                                   std::to_string(kSerialPciDeviceListBytes));
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < words.size(); i++) {
    bytes.push_back(
        static_cast<uint8_t>(ReadNumber(words[i], 8, "UINT8", what + ": offset " + std::to_string(i), line)));
  }

  // The driver reads the list up to its end entry, and of that entry only
  // the device: a list without one, or bytes past it, mean a mistake.
  // Bytes a short entry leaves out are zero in the setting.
  size_t end = 0;
  // What each entry may hold is a rule of the settings (CheckBoardValues).
  while (end < bytes.size() && bytes[end] != kListEnd) end += kEntryBytes;
  if (end >= bytes.size()) {
    throw BoardFileError(line, what + ": no entry starts with 0xFF to end the list");
  }
  if (bytes.size() > end + kEntryBytes) {
    throw BoardFileError(line, what + ": bytes from offset " + std::to_string(end + kEntryBytes) +
                                   " on are past the end entry at offset " + std::to_string(end));
  }
  return bytes;
}

BoardValue ReadValue(const SettingShape &setting, std::string_view text, unsigned line) {
  const std::string what(setting.name);
  BoardValue value{&setting, line, 0, {}};
  switch (setting.kind) {
    case SettingKind::Unsigned:
      value.number = ReadNumber(text, setting.bits, setting.type, what, line);
      break;
    case SettingKind::Boolean:
      if (text == "TRUE" || text == "true") {
        value.number = 1;
      } else if (text != "FALSE" && text != "false") {
        throw BoardFileError(line, what + ": expected TRUE or FALSE, got '" + std::string(text) + "'");
      }
      break;
    case SettingKind::ByteList:
      value.bytes = ReadByteList(text, what, line);
      break;
  }
  return value;
}

}  // namespace

std::span<const SettingShape> SettingShapes() { return kShapes; }

std::vector<BoardValue> ParseBoardFile(std::string_view text) {
  std::vector<BoardValue> values;
  unsigned line = 0;
  while (!text.empty()) {
    line++;
    size_t newline = text.find('\n');
    std::string_view content = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    content = Trim(content.substr(0, content.find('#')));
    if (content.empty()) continue;

    size_t equals = content.find('=');
    std::string_view name = Trim(content.substr(0, equals));
    if (equals == std::string_view::npos || !IsName(name)) {
      throw BoardFileError(line, "expected 'Name = Value', got '" + std::string(content) + "'");
    }
    const SettingShape *setting = nullptr;
    for (const SettingShape &shape : kShapes) {
      if (shape.name == name) setting = &shape;
    }
    if (setting == nullptr) throw BoardFileError(line, "unknown setting '" + std::string(name) + "'");
    for (const BoardValue &earlier : values) {
      if (earlier.setting == setting) {
        throw BoardFileError(line,
                             std::string(name) + ": given twice (first on line " + std::to_string(earlier.line) + ")");
      }
    }
    std::string_view valueText = Trim(content.substr(equals + 1));
    if (valueText.empty()) throw BoardFileError(line, std::string(name) + ": no value");
    values.push_back(ReadValue(*setting, valueText, line));
  }
  return values;
}

std::string BoardFileMessage(std::string_view file, const BoardFileError &error) {
  return std::string(file) + ":" + std::to_string(error.Line()) + ": " + error.what();
}

}  // namespace errlogsim
