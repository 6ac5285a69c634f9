#include "Tools/Report/TextPieces.h"

#include <cstdio>

#include "HostLib/Numbers.h"

namespace errlogsim {

std::string FormatNs(uint64_t ns) {
  char text[48];
  if (ns < 1000) {
    std::snprintf(text, sizeof(text), "%llu ns", static_cast<unsigned long long>(ns));
  } else if (ns < 1000000) {
    std::snprintf(text, sizeof(text), "%.3f us", ns / 1e3);
  } else if (ns < 1000000000) {
    std::snprintf(text, sizeof(text), "%.3f ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof(text), "%.6f s", ns / 1e9);
  }
  return text;
}

std::string ValuesText(const nlohmann::ordered_json &values) {
  std::string text;
  for (const nlohmann::ordered_json &value : values) text += (text.empty() ? "" : " ") + Hex(value.get<uint64_t>(), 8);
  return text;
}

std::string Join(const nlohmann::ordered_json &names, const char *separator) {
  std::string text;
  for (const nlohmann::ordered_json &name : names) text += (text.empty() ? "" : separator) + name.get<std::string>();
  return text;
}

std::string QuotedText(const std::string &bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02X", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::vector<std::string> WireLines(const std::string &bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      lines.push_back(line);
      line.clear();
      i++;
    } else if (c == '\n') {
      lines.push_back(line + "\\n");
      line.clear();
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02X", c);
      line += escape;
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(line + "  (no line end)");
  return lines;
}

}  // namespace errlogsim
