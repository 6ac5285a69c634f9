// errlog-sim image: the facts of a built ErrorLogDxe.efi, and a copy of it
// with other values of the settings the image keeps in its data.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/CliIo.h"

namespace CLI {
class App;
}

namespace errlogsim {

struct ImageRequest {
  std::string file;  // "-": standard input
  bool json = false;
  std::vector<std::string> sets;     // NAME=VALUE, as given
  std::vector<std::string> outputs;  // "-": standard output; more than one is refused
};

CLI::App *AddImageCommand(CLI::App &app, ImageRequest &request);
int ImageCommand(const ImageRequest &request, CliIo &io);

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
