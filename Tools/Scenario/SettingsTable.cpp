#include "Tools/Scenario/SettingsTable.h"

#include <array>
#include <cstring>

namespace errlogsim {

namespace {

// BOOLEAN and UINT8 are the same C++ type: the setting's declared type name
// tells them apart.
template <typename T>
void ReadSetting(T &field, const JsonNode &value, std::string_view type) {
  if (type == "BOOLEAN") {
    field = value.Bool() ? 1 : 0;
  } else {
    field = static_cast<T>(value.Unsigned(static_cast<uint64_t>(static_cast<T>(~T{0}))));
  }
}

void ReadSetting(SerialPciDeviceListType &field, const JsonNode &value, std::string_view) {
  std::vector<JsonNode> bytes = value.Array();
  if (bytes.size() > sizeof(field.Bytes)) {
    value.Fail("expected at most " + std::to_string(sizeof(field.Bytes)) + " bytes, got " +
               std::to_string(bytes.size()));
  }
  std::memset(field.Bytes, 0, sizeof(field.Bytes));
  for (size_t i = 0; i < bytes.size(); i++) field.Bytes[i] = bytes[i].U8();
}

template <typename T>
nlohmann::ordered_json SettingValue(const T &field, std::string_view type) {
  if (type == "BOOLEAN") return field != 0;
  return static_cast<uint64_t>(field);
}

// Up to and including the end byte 0xFF of the first entry whose device is
// 0xFF, or all of it when no entry ends the list.
nlohmann::ordered_json SettingValue(const SerialPciDeviceListType &field, std::string_view) {
  size_t length = sizeof(field.Bytes);
  for (size_t entry = 0; entry * 4 < sizeof(field.Bytes); entry++) {
    if (field.Bytes[entry * 4] == 0xFF) {
      length = entry * 4 + 1;
      break;
    }
  }
  return std::vector<uint8_t>(field.Bytes, field.Bytes + length);
}

#define SETTING(Type, Name, Value, Meaning)                                                                      \
  SettingEntry{#Name, #Type, Meaning,                                                                            \
               [](BuildSettings &settings, const JsonNode &value) { ReadSetting(settings.Name, value, #Type); }, \
               [](const BuildSettings &settings) { return SettingValue(settings.Name, #Type); }},
const SettingEntry kSettings[] = {
#include "Settings.def"
};
#undef SETTING

}  // namespace

std::span<const SettingEntry> Settings() { return kSettings; }

const SettingEntry *FindSetting(std::string_view name) {
  for (const SettingEntry &entry : kSettings) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace errlogsim
