// errlog-sim run: a scenario on the simulated board, reported for people or
// as JSON, the log dumped, and the exit status --fail-on asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/Cli/CliIo.h"
#include "Tools/Run/RunPictures.h"

namespace CLI {
class App;
}

namespace errlogsim {

struct RunRequest {
  std::optional<std::string> scenario;  // "-": standard input
  bool json = false;
  // --trace: "true" alone (every device), or the devices named.
  std::vector<std::string> trace;
  std::optional<std::string> dumpLog;  // "-": standard output
  std::vector<std::string> failOn;
  std::optional<std::string> boardsDir;  // a board NAME is DIR/NAME.board, not a built-in one
  RunPictures pictures;                  // --vcd, --timeline, --trace-events
  std::optional<std::string> image;      // a built ErrorLogDxe.efi to boot instead of the host build
  std::optional<uint16_t> gdbPort;       // with image: wait for gdb there (Tools/Run/RunGdb.h)
  std::optional<std::string> coverage;   // with image: its lcov tracefile, "-": standard output
};

CLI::App *AddRunCommand(CLI::App &app, RunRequest &request);
int RunCommand(const RunRequest &request, CliIo &io);

}  // namespace errlogsim
