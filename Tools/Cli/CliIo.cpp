#include "Tools/Cli/CliIo.h"

namespace errlogsim {

std::string InputName(const std::string &path) { return IsStandardStream(path) ? "standard input" : path; }

std::string OutputName(const std::string &path) { return IsStandardStream(path) ? "standard output" : path; }

std::optional<InputFile> ReadArgument(CliIo &io, const std::string &path, uint64_t skip, size_t limit, bool binary) {
  if (!IsStandardStream(path)) return ReadInput(path, skip, limit, io.err);
  if (binary && io.inIsTerminal) {
    io.err << "standard input: cannot read: is a terminal; redirect the file to it or pipe it in\n";
    return std::nullopt;
  }
  return ReadStream(io.in, InputName(path), skip, limit, io.err);
}

std::optional<std::string> ReadWhole(CliIo &io, const std::string &path, size_t limit, bool binary) {
  std::optional<InputFile> input = ReadArgument(io, path, 0, limit, binary);
  if (!input) return std::nullopt;
  if (input->truncated) {
    io.err << InputName(path) << ": cannot read: larger than " << limit / (1024 * 1024)
           << " MiB, the most this tool reads\n";
    return std::nullopt;
  }
  return std::move(input->data);
}

bool BinaryOutputAllowed(CliIo &io, const std::string &path) {
  if (IsStandardStream(path) && io.outIsTerminal) {
    io.err << "standard output: cannot write: is a terminal; redirect it to a file or pipe it on\n";
    return false;
  }
  return true;
}

bool WriteArgumentBy(CliIo &io, const std::string &path, const std::function<void(std::ostream &)> &produce,
                     bool binary) {
  if (!IsStandardStream(path)) return WriteOutput(path, produce, io.err);
  if (binary && !BinaryOutputAllowed(io, path)) return false;
  produce(io.out);
  return true;
}

bool WriteArgument(CliIo &io, const std::string &path, std::span<const char> data, bool binary) {
  return WriteArgumentBy(
      io, path, [data](std::ostream &out) { out.write(data.data(), std::streamsize(data.size())); }, binary);
}

}  // namespace errlogsim
