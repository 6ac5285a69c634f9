/*
 * Passes the arguments after the program name, the standard streams and whether each is a terminal
 * to ErrlogSimMain, whose result becomes the exit code.
 */
#include <unistd.h>

#include <iostream>

#include "Tools/Cli.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  errlogsim::CliIo io{
      std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1,
      nullptr};
  return errlogsim::ErrlogSimMain(args, io);
}
