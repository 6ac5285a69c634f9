// What a run of a built image executed, as an lcov tracefile (Debian's lcov
// and genhtml read it): one record per source file with a DA line for each
// line the line table gives an instruction, its count the most times any of
// that line's instructions executed, and an FN and FNDA line for each of the
// image's functions whose first instruction is there, its count the times
// execution arrived at that instruction. Lines that start with '#' are skipped
// by lcov; they carry what a line count cannot, so that the files of many
// runs can be merged into the instructions of the image they executed:
//
//   # image PATH
//   # code ID INSTRUCTIONS        the code's identity (FNV-1a of its bytes,
//                                 16 hex digits) and its instructions
//   # executed RVA COUNT          one per instruction that executed, RVA hex
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tools/Run/ImageCoverage.h"
#include "Tools/Run/SourceLines.h"

namespace errlogsim {

struct CodeLines {
  std::string image;  // the image's path, as the run was given it
  uint64_t codeId = 0;
  // Every instruction of the image's code, as a linear sweep finds them,
  // by RVA, with its source line.
  std::vector<uint32_t> instructions;
  std::vector<SourceLine> lines;
  // The functions of its symbol table: where each starts (an RVA) and its
  // name as the symbol table has it.
  std::vector<std::pair<uint32_t, std::string>> functions;
};

std::string LcovTrace(const CodeLines &code, const InstructionCounts &executed);

}  // namespace errlogsim
