#include <iostream>

#include "Tools/Cli.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return errlogsim::ErrlogSimMain(args, std::cout, std::cerr);
}
