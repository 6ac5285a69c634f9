/*
 * Turns the text of a linker map into a list of symbols sorted by their offset from the image
 * base, with readable names where possible. Parse goes line by line and recognises the lines it
 * needs by their shape. At and InSymbol then search the sorted list by offset, while Find goes
 * through it by name.
 */
#include "Sim/Image/SymbolMap.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace sim::image {

namespace {

bool ParseHex(std::string_view text, uint64_t &value) {
  if (text.empty()) return false;
  // The whole word must be hexadecimal digits that fit 64 bits. A partial match such as 12G has
  // already stored 0x12, so value counts only when the result is true.
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return problem == std::errc() && end == text.data() + text.size();
}

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') end++;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

std::string Demangle(std::string_view name) {
  if (name.size() < 2 || name[0] != '?' || name[1] == '?') return std::string(name);
  const size_t end = name.find("@@");
  if (end == std::string_view::npos) return std::string(name);
  std::vector<std::string_view> parts;
  // Parts stand innermost first and are put together in reverse: ?Name@Outer@@ gives Name and
  // Outer, then Outer::Name.
  std::string_view rest = name.substr(1, end - 1);
  for (size_t at; (at = rest.find('@')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
    parts.push_back(rest.substr(0, at));
  }
  parts.push_back(rest);
  std::string demangled;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (part->empty() || part->find_first_of("?$") != std::string_view::npos) {
      if (part->starts_with("?A0x")) {
        demangled += "(anonymous namespace)::";
        continue;
      }
      return std::string(name);
    }
    demangled += std::string(*part) + (part + 1 == parts.rend() ? "" : "::");
  }
  return demangled;
}

// Lines of the symbol lists look like
//   " 0001:00000990       ModuleEntryPoint           0000000140001990     ModuleEntry.cpp.obj"
// (section:offset, name, address at the preferred base, object), after the
// line giving that base.
std::optional<SymbolMap> SymbolMap::Parse(std::string_view text) {
  SymbolMap map;
  std::optional<uint64_t> preferredBase;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string_view> words = Words(line);
    uint64_t value = 0;
    if (words.size() >= 3 && words[0] == "Timestamp" && words[1] == "is" && ParseHex(words[2], value)) {
      map.timestamp_ = static_cast<uint32_t>(value);
    } else if (words.size() == 5 && words[0] == "Preferred" && words[3] == "is" && ParseHex(words[4], value)) {
      preferredBase = value;
    } else if (preferredBase && words.size() >= 4 && words[0].size() == 13 && words[0][4] == ':' &&
               words[2].size() == 16 && ParseHex(words[2], value) && value >= *preferredBase) {
      // An address of 0000000140001990 with a base of 0x140000000 is stored as 0x1990. The test
      // that the address is not below the base keeps this subtraction from wrapping.
      map.symbols_.push_back({value - *preferredBase, Demangle(words[1])});
    }
  }
  if (!preferredBase || map.symbols_.empty()) return std::nullopt;
  // Stable, so symbols that share an address keep the order of the map, and At names the last of
  // them.
  std::stable_sort(map.symbols_.begin(), map.symbols_.end(),
                   [](const Symbol &a, const Symbol &b) { return a.rva < b.rva; });
  return map;
}

std::optional<SymbolMap::Place> SymbolMap::At(uint64_t rva) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                [](uint64_t value, const Symbol &symbol) { return value < symbol.rva; });
  if (after == symbols_.begin()) return std::nullopt;
  // With symbols at 0x1000 and 0x1990, 0x19A0 gives the second with offset 0x10. Symbols carry no
  // length, so an address far beyond the last one is still put down to it.
  const Symbol &symbol = *(after - 1);
  return Place{symbol.name, rva - symbol.rva};
}

bool SymbolMap::InSymbol(uint64_t rva, std::string_view name) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                [](uint64_t value, const Symbol &symbol) { return value < symbol.rva; });
  if (after == symbols_.begin()) return false;
  const uint64_t start = (after - 1)->rva;
  // Steps back over the symbols with the same start, since the wanted name may be any of them and
  // not just the last.
  for (auto symbol = after; symbol != symbols_.begin() && (symbol - 1)->rva == start; --symbol) {
    if ((symbol - 1)->name == name) return true;
  }
  return false;
}

std::optional<uint64_t> SymbolMap::Find(std::string_view name) const {
  // Linear, as the list is sorted by address and not by name; of several symbols with one name the
  // lowest address wins.
  for (const Symbol &symbol : symbols_) {
    if (symbol.name == name) return symbol.rva;
  }
  return std::nullopt;
}

}  // namespace sim::image
