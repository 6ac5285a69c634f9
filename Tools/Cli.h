// The errlog-sim command line, callable in process: `args` leaves out the
// program name. Returns the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace errlogsim {

int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

extern const char kUsage[];

}  // namespace errlogsim
