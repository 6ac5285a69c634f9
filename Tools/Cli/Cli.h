// The errlog-sim command line, callable in process: `args` leaves out the
// program name. Returns the exit status.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "Tools/Cli/CliIo.h"
#include "Tools/Cli/ExitStatus.h"

namespace errlogsim {

int ErrlogSimMain(const std::vector<std::string> &args, CliIo &io);
// With an empty standard input and no terminal.
int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// After one line on `err` with the reason (`error`, an errno, 0 if not
// known), the status of a command whose standard output failed.
int FailedOutput(int status, int error, std::ostream &err);

}  // namespace errlogsim
