// The errlog-sim command line, callable in process: `args` leaves out the
// program name. Returns the exit status.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace errlogsim {

int ErrlogSimMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

extern const char kUsage[];

// Exit statuses.
constexpr int kFailure = 1;     // a file could not be read or written; decode found no whole log
constexpr int kUsageError = 2;  // bad usage, a bad scenario, an input that is not what the command reads

// One line on `err` naming the message, then the usage; returns kUsageError.
int UsageError(const std::string &message, std::ostream &err);
// The most a command reads of a scenario or an image.
constexpr size_t kMaxInputFile = 16 * 1024 * 1024;

// The whole file, or nullopt after a line on `err` that names the file and
// the reason (a directory, a FIFO, more than kMaxInputFile bytes).
std::optional<std::string> ReadFile(const std::string &path, std::ostream &err);

}  // namespace errlogsim
