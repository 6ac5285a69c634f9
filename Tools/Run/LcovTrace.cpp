#include "Tools/Run/LcovTrace.h"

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

// AddErrorLog for ?AddErrorLog@@YA_KPEAUErrorLogAddProtocol@@IIIIII@Z: the
// image is built for the MSVC target, whose names genhtml cannot demangle.
std::string ShortName(const std::string &symbol) {
  if (symbol.size() < 2 || symbol[0] != '?' || symbol[1] == '?') return symbol;
  const size_t end = symbol.find('@');
  return end == std::string::npos ? symbol : symbol.substr(1, end - 1);
}

struct Function {
  unsigned line;
  std::string name;
  uint64_t count;
};

struct FileRecord {
  std::map<unsigned, uint64_t> lines;
  std::vector<Function> functions;
};

}  // namespace

std::string LcovTrace(const CodeLines &code, const InstructionCounts &executed) {
  auto times = [&executed](uint32_t rva) {
    const auto found = executed.find(rva);
    return found == executed.end() ? uint64_t{0} : found->second;
  };
  std::map<std::string, FileRecord> files;
  for (size_t i = 0; i < code.instructions.size(); i++) {
    const SourceLine &line = code.lines[i];
    if (line.line == 0) continue;
    uint64_t &count = files[line.file].lines[line.line];
    count = std::max(count, times(code.instructions[i]));
  }
  for (const auto &[rva, symbol] : code.functions) {
    const auto at = std::lower_bound(code.instructions.begin(), code.instructions.end(), rva);
    if (at == code.instructions.end() || *at != rva) continue;
    const SourceLine &line = code.lines[at - code.instructions.begin()];
    if (line.line == 0) continue;
    std::vector<Function> &functions = files[line.file].functions;
    std::string name = ShortName(symbol);
    for (const Function &other : functions) {
      if (other.name == name) name = symbol;  // two of one name in a file: an overload, a copy
    }
    functions.push_back({line.line, name, times(rva)});
  }

  std::string text = "TN:errlog_sim\n";
  text += "# image " + code.image + "\n";
  text += "# code " + Hex(code.codeId, 16) + " " + std::to_string(code.instructions.size()) + "\n";
  for (const auto &[rva, count] : executed) text += "# executed 0x" + Hex(rva, 0) + " " + std::to_string(count) + "\n";
  for (const auto &[file, record] : files) {
    text += "SF:" + file + "\n";
    size_t called = 0;
    for (const Function &function : record.functions) {
      text += "FN:" + std::to_string(function.line) + "," + function.name + "\n";
    }
    for (const Function &function : record.functions) {
      text += "FNDA:" + std::to_string(function.count) + "," + function.name + "\n";
      if (function.count != 0) called++;
    }
    if (!record.functions.empty()) {
      text += "FNF:" + std::to_string(record.functions.size()) + "\nFNH:" + std::to_string(called) + "\n";
    }
    const std::map<unsigned, uint64_t> &lines = record.lines;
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
