#include <unistd.h>

#include <iostream>

#include "Tools/Cli/Cli.h"
#include "Tools/Cli/StandardOutput.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  errlogsim::StandardOutputBuffer buffer;
  std::ostream out(&buffer);
  errlogsim::CliIo io{std::cin,
                      out,
                      std::cerr,
                      isatty(STDIN_FILENO) == 1,
                      isatty(STDOUT_FILENO) == 1,
                      isatty(STDERR_FILENO) == 1,
                      nullptr,
                      [&buffer] { return buffer.Error(); }};
  const int status = errlogsim::ErrlogSimMain(args, io);
  // ErrlogSimMain has said so when a write failed; closing can fail on its
  // own.
  const bool failedBefore = buffer.Error() != 0;
  if (const int error = buffer.Close(); error != 0 && !failedBefore) {
    return errlogsim::FailedOutput(status, error, std::cerr);
  }
  return status;
}
