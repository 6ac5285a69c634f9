// The peak memory of another program's run: its maximum resident set, as
// getrusage reports it for a child (through wait4). Linux counts the pages
// the child held before it executed the program, some of them this
// process's after the fork, so a figure is never below that floor:
// errlog_bench's is about 2 MB, below any run of the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct PeakRun {
  int status = 0;  // the exit status; 128 + N for signal N
  uint64_t maxResidentBytes = 0;
};

// Runs `command` (looked up on PATH, its standard output to /dev/null);
// nullopt when it cannot be started.
std::optional<PeakRun> RunForPeakMemory(const std::vector<std::string> &command);

}  // namespace bench
