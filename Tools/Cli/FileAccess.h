// Reading the tool's inputs and writing its outputs so that no path can make
// it hang or die: a directory, a FIFO or a socket is refused before it is
// opened for real, and every read stops at a bound, so a device that never
// ends (/dev/zero) costs no more than a file of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace errlogsim {

// The most a command reads of a scenario or an image.
constexpr size_t kMaxInputFile = 16 * 1024 * 1024;

struct InputFile {
  std::string data;        // at most the bound given
  bool truncated = false;  // the input went on past the bound
};

// What cannot seek is read to skip at most this much: the time that takes
// is bounded too, even on a stream that never ends.
constexpr uint64_t kMaxSkipped = uint64_t{4} << 30;

// The `limit` bytes of `path` from offset `skip` on, or nullopt after one
// line on `err` that names the file and the reason. A character device
// (/dev/zero) is read up to the bound; a directory, a FIFO or a socket is
// refused. A regular file is read from `skip` directly (nothing when it ends
// before); anything else reads and drops the bytes before it, at most
// kMaxSkipped of them.
std::optional<InputFile> ReadInput(const std::string &path, uint64_t skip, size_t limit, std::ostream &err);

// The same for a stream that is already open (standard input), named
// `name` in the message.
std::optional<InputFile> ReadStream(std::istream &in, const std::string &name, uint64_t skip, size_t limit,
                                    std::ostream &err);

// Writes what `produce` puts on the stream it is given to `path`, as it
// comes (a large output is never held whole), replacing a file there;
// refuses a directory, a FIFO or a socket; a write cut short removes what it
// wrote. False after one line on `err`.
bool WriteOutput(const std::string &path, const std::function<void(std::ostream &)> &produce, std::ostream &err);

}  // namespace errlogsim
