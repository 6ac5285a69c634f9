// What a command reads and writes besides its files: the standard streams,
// whether they are terminals, and the real-time clock progress is timed by.
// main() passes the process's own; tests pass string streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "Tools/Cli/FileAccess.h"

namespace errlogsim {

struct CliIo {
  std::istream &in;
  std::ostream &out;
  std::ostream &err;
  bool inIsTerminal = false;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  // Real time, for the progress display; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The errno of the first write to `out` that failed, 0 for none; unset
  // where the stream cannot tell.
  std::function<int()> outError;
};

// "-" as a path: standard input or output.
inline bool IsStandardStream(const std::string &path) { return path == "-"; }
// How messages name a path: "-" is "standard input" or "standard output".
std::string InputName(const std::string &path);
std::string OutputName(const std::string &path);

// ReadInput, with "-" reading standard input. Binary input (`binary`) is
// refused from a terminal: nobody types a dump.
std::optional<InputFile> ReadArgument(CliIo &io, const std::string &path, uint64_t skip, size_t limit, bool binary);

// The whole of a scenario or an image: nullopt after one line on err when it
// cannot be read or is larger than `limit`.
std::optional<std::string> ReadWhole(CliIo &io, const std::string &path, size_t limit, bool binary);

// Whether `path` may take binary output: not "-" when standard output is a
// terminal. False after one line on err.
bool BinaryOutputAllowed(CliIo &io, const std::string &path);

// WriteOutput, with "-" writing standard output (binary data only when
// BinaryOutputAllowed). A failed write to standard output is found when the
// command ends (ErrlogSimMain).
bool WriteArgument(CliIo &io, const std::string &path, std::span<const char> data, bool binary);
// The same for what `produce` puts on the stream it is given, as it comes.
bool WriteArgumentBy(CliIo &io, const std::string &path, const std::function<void(std::ostream &)> &produce,
                     bool binary);

}  // namespace errlogsim
