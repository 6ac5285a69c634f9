// The symbols of a linker map that lld-link writes with /map (the uefi
// build's ErrorLogDxe.map beside ErrorLogDxe.efi): each public and static
// symbol's address, for naming a place in the image in a fault report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::image {

class SymbolMap {
 public:
  struct Place {
    std::string name;  // demangled where the name is a plain function or variable
    uint64_t offset;   // from the symbol's start
  };

  // nullopt when the text is not such a map.
  static std::optional<SymbolMap> Parse(std::string_view text);

  // The link's timestamp, which the image's COFF header carries too.
  std::optional<uint32_t> Timestamp() const { return timestamp_; }
  // The symbol at or before `rva` (relative to the image base).
  std::optional<Place> At(uint64_t rva) const;
  // Whether `rva` lies in the symbol named `name`: that symbol is the last
  // to start at or before it (one of them, where identical functions were
  // folded into one).
  bool InSymbol(uint64_t rva, std::string_view name) const;
  // The RVA of the symbol whose demangled name is `name`.
  std::optional<uint64_t> Find(std::string_view name) const;

 private:
  struct Symbol {
    uint64_t rva;
    std::string name;
  };
  std::optional<uint32_t> timestamp_;
  std::vector<Symbol> symbols_;  // by RVA
};

// "?DebugPrint@@YAX_KPEBDZZ" is "DebugPrint"; "?Name@Outer@@..." is
// "Outer::Name". Names of another form come back as they are.
std::string Demangle(std::string_view name);

}  // namespace sim::image
