// Usage errors of errlog-sim: one line that names the command and the
// mistake, and where the help is; exit status 2.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace errlogsim {

// Thrown by a command's own checks of its options, after CLI11 parsed them.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A check of an option's value for CLI11: `problem` says what is wrong with
// it (the message follows the option's name), or returns "" for a value that
// is right.
inline CLI::Validator ValueCheck(std::function<std::string(const std::string &)> problem) {
  return CLI::Validator([problem = std::move(problem)](std::string &value) { return problem(value); }, "", "");
}

}  // namespace errlogsim
