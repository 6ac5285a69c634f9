// errlog-sim's exit statuses; the help and docs/errlog-sim.md give their
// table.
#pragma once

namespace errlogsim {

constexpr int kFailure = 1;       // a file could not be read or written; decode: no log the driver takes
constexpr int kUsageError = 2;    // bad usage, a bad scenario, an input that is not what the command reads
constexpr int kConditionMet = 3;  // run --fail-on: a condition named there happened
constexpr int kInternalError = 70;

// The exit statuses as the help shows them.
extern const char kExitStatusTable[];

}  // namespace errlogsim
