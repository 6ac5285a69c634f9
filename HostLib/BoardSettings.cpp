#include "HostLib/BoardSettings.h"

#include <cstring>
#include <optional>
#include <string>

#include "HostLib/SettingsCheck.h"

namespace errlogsim {

namespace {

// ParseBoardFile has checked the value against the setting's type.
template <typename T>
void Assign(T &field, const BoardValue &value) {
  field = static_cast<T>(value.number);
}

void Assign(SerialPciDeviceListType &field, const BoardValue &value) {
  static_assert(sizeof(field.Bytes) == kSerialPciDeviceListBytes,
                "the board file parser takes SerialPciDeviceList to be as long as the setting");
  std::memset(field.Bytes, 0, sizeof(field.Bytes));
  std::memcpy(field.Bytes, value.bytes.data(), value.bytes.size());
}

}  // namespace

void ApplyBoardValues(std::span<const BoardValue> values, BuildSettings &settings) {
  for (const BoardValue &value : values) {
#define SETTING(Type, Name, Default, Meaning) \
  if (value.setting->name == #Name) Assign(settings.Name, value);
#include "Settings.def"
#undef SETTING
  }
}

void CheckBoardValues(std::span<const BoardValue> values) {
  BuildSettings settings;
  ApplyBoardValues(values, settings);
  std::optional<SettingsProblem> problem = FindUnusableSettings(settings);
  if (!problem) return;
  unsigned line = 0;
  for (const std::string &name : problem->involved) {
    for (const BoardValue &value : values) {
      if (line == 0 && value.setting->name == name) line = value.line;
    }
  }
  throw BoardFileError(line, problem->setting + ": " + problem->message);
}

}  // namespace errlogsim
