// errlog-sim image: the facts of a built ErrorLogDxe.efi, and a copy of it
// with other values of the settings the image keeps in its data.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace errlogsim {

// `args` starts with "image". Returns the exit status.
int ImageCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// A setting of the image's settings record (DataSettingsRecord), from
// Settings.def.
struct DataSettingField {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
  size_t offset;  // in the record
  size_t size;    // bytes, little-endian
};
std::span<const DataSettingField> DataSettingFields();

}  // namespace errlogsim
