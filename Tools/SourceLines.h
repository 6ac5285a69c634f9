// The source line of each address of a built image, from the DWARF line
// table of its debug file, as binutils' addr2line reads it: the format of
// these files (PE32+ with DWARF) is one it knows, so the tool keeps no
// DWARF reader of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace errlogsim {

struct SourceLine {
  std::string file;   // as the DWARF names it: the build tree's absolute path
  unsigned line = 0;  // 0: the line table gives the address no line
};

// One for each of `addresses` (the debug file's own: its image base
// included), in order, from a single run of addr2line. nullopt with `error`
// set (one line, naming addr2line and `debugFile`) when it cannot be run,
// fails or answers something else.
std::optional<std::vector<SourceLine>> ReadSourceLines(const std::string &debugFile,
                                                       std::span<const uint64_t> addresses, std::string *error);

}  // namespace errlogsim
