// errlog-sim decode: the error log in a memory dump, explained; from the
// start of the dump, from an offset, or found by a search.
#pragma once

#include <optional>
#include <string>

#include "Tools/Cli/CliIo.h"

namespace CLI {
class App;
}

namespace errlogsim {

struct DecodeRequest {
  std::string file;  // "-": standard input
  bool json = false;
  bool allSlots = false;
  std::string format = "auto";
  std::optional<std::string> offset;
  bool search = false;
  std::optional<std::string> scenario;  // "-": standard output
};

CLI::App *AddDecodeCommand(CLI::App &app, DecodeRequest &request);
int DecodeCommand(const DecodeRequest &request, CliIo &io);

}  // namespace errlogsim
