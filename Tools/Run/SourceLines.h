// The source line of each address of a built image, from the DWARF line
// table of its debug file, as binutils' addr2line reads it, and the image's
// functions, as binutils' nm lists them: the format of these files (PE32+
// with DWARF and a symbol table) is one they know, so the tool keeps no
// reader of its own.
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

struct CodeSymbol {
  uint64_t address = 0;  // the debug file's own: its image base included
  std::string name;      // as the symbol table has it (Microsoft-mangled)
};

// The functions of the debug file's code (nm's T and t), by address. nullopt
// with `error` set (one line naming nm and the file) as above.
std::optional<std::vector<CodeSymbol>> ReadCodeSymbols(const std::string &debugFile, std::string *error);

}  // namespace errlogsim
