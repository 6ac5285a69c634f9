// Usage errors of errlog-sim: one line that names the command and the
// mistake, and where the help is; exit status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace errlogsim {

// Thrown by a command's own checks of its options, after CLI11 parsed them.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace errlogsim
