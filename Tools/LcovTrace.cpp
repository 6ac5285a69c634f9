#include "Tools/LcovTrace.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace errlogsim {

namespace {

std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string LcovTrace(const CodeLines &code, const InstructionCounts &executed) {
  std::map<std::string, std::map<unsigned, uint64_t>> files;
  for (size_t i = 0; i < code.instructions.size(); i++) {
    const SourceLine &line = code.lines[i];
    if (line.line == 0) continue;
    const auto found = executed.find(code.instructions[i]);
    uint64_t &count = files[line.file][line.line];
    count = std::max(count, found == executed.end() ? uint64_t{0} : found->second);
  }

  std::string text = "TN:errlog_sim\n";
  text += "# image " + code.image + "\n";
  text += "# code " + Hex(code.codeId, 16) + " " + std::to_string(code.instructions.size()) + "\n";
  for (const auto &[rva, count] : executed) text += "# executed 0x" + Hex(rva, 0) + " " + std::to_string(count) + "\n";
  for (const auto &[file, lines] : files) {
    text += "SF:" + file + "\n";
    size_t hit = 0;
    for (const auto &[line, count] : lines) {
      text += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
      if (count != 0) hit++;
    }
    text += "LF:" + std::to_string(lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return text;
}

}  // namespace errlogsim
