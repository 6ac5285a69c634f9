// errlog-sim image: the facts of a built ErrorLogDxe.efi, alone or inside a
// firmware file, volume or flash image, and a copy of it with other values of
// the settings the image keeps in its data.
#pragma once

#include <string>
#include <vector>

#include "Tools/Cli/CliIo.h"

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

}  // namespace errlogsim
