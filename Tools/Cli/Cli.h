// The errlog-sim command line, callable in process: `args` leaves out the
// program name. Returns the exit status.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "Tools/Cli/CliIo.h"

namespace errlogsim {

int ErrlogSimMain(const std::vector<std::string> &args, CliIo &io);
// With an empty standard input and no terminal.
int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// Exit statuses; the help and docs/errlog-sim.md give their table.
constexpr int kFailure = 1;       // a file could not be read or written; decode: no log the driver takes
constexpr int kUsageError = 2;    // bad usage, a bad scenario, an input that is not what the command reads
constexpr int kConditionMet = 3;  // run --fail-on: a condition named there happened
constexpr int kInternalError = 70;

// After one line on `err` with the reason (`error`, an errno, 0 if not
// known), the status of a command whose standard output failed.
int FailedOutput(int status, int error, std::ostream &err);

// The most a command reads of a scenario or an image.
constexpr size_t kMaxInputFile = 16 * 1024 * 1024;

// The exit statuses as the help shows them.
extern const char kExitStatusTable[];

}  // namespace errlogsim
