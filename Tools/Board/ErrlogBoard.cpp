// errlog-board: checks a board file and writes the header of its values that
// the board's image is compiled with. CMake builds it with the host compiler
// when it configures a build and runs it on every Boards/*.board
// (cmake/BoardTool.cmake).
//
//   errlog-board FILE [-o HEADER]
//
// Exit status: 0 the file is good (and HEADER holds its values); 1 FILE
// cannot be read or HEADER cannot be written; 2 bad usage, or a bad board
// file, with one line on stderr: FILE:LINE: what is wrong.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "HostLib/BoardFile.h"
#include "Tools/Board/BoardHeader.h"
#include "HostLib/BoardSettings.h"

namespace {

constexpr int kCannotReadOrWrite = 1;
constexpr int kBadInput = 2;

std::optional<std::string> ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char **argv) {
  std::optional<std::string> file;
  std::optional<std::string> header;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: errlog-board FILE [-o HEADER]\n"
                   "Checks a board file; with -o, writes the header of its values for the board's image.\n"
                   "Exit status: 0 good; 1 FILE cannot be read or HEADER written; 2 bad usage or a bad board file.\n";
      return 0;
    }
    if (arg == "-o" && i + 1 < argc && !header) {
      header = argv[++i];
    } else if (!file && !arg.empty() && arg[0] != '-') {
      file = arg;
    } else {
      std::cerr << "errlog-board: unexpected argument '" << arg << "'\nusage: errlog-board FILE [-o HEADER]\n";
      return kBadInput;
    }
  }
  if (!file) {
    std::cerr << "usage: errlog-board FILE [-o HEADER]\n";
    return kBadInput;
  }

  std::optional<std::string> text = ReadText(*file);
  if (!text) {
    std::cerr << *file << ": cannot open: " << std::strerror(errno) << "\n";
    return kCannotReadOrWrite;
  }
  std::vector<errlogsim::BoardValue> values;
  try {
    values = errlogsim::ParseBoardFile(*text);
    errlogsim::CheckBoardValues(values);
  } catch (const errlogsim::BoardFileError &error) {
    std::cerr << errlogsim::BoardFileMessage(*file, error) << "\n";
    return kBadInput;
  }
  if (!header) return 0;

  // Written only when it changes, so that configuring again does not
  // rebuild the board's image.
  const std::string headerText = errlogsim::BoardHeaderText(*file, values);
  if (ReadText(*header) == headerText) return 0;
  std::ofstream out(*header, std::ios::binary | std::ios::trunc);
  out << headerText;
  out.close();
  if (!out) {
    std::cerr << *header << ": cannot write: " << std::strerror(errno) << "\n";
    return kCannotReadOrWrite;
  }
  return 0;
}
