#include "Sim/Image/FaultReport.h"

#include <cstdio>

#include "HostLib/Numbers.h"
#include "Sim/Image/PeLoader.h"
#include "Sim/Image/SymbolMap.h"

namespace sim::image {

namespace {

using errlogsim::Hex;

std::string Registers(const CpuState &state) {
  static constexpr struct {
    const char *name;
    Gpr reg;
  } kOrder[] = {{"rax", Gpr::Rax}, {"rbx", Gpr::Rbx}, {"rcx", Gpr::Rcx}, {"rdx", Gpr::Rdx},
                {"rsi", Gpr::Rsi}, {"rdi", Gpr::Rdi}, {"rbp", Gpr::Rbp}, {"rsp", Gpr::Rsp},
                {"r8", Gpr::R8},   {"r9", Gpr::R9},   {"r10", Gpr::R10}, {"r11", Gpr::R11},
                {"r12", Gpr::R12}, {"r13", Gpr::R13}, {"r14", Gpr::R14}, {"r15", Gpr::R15}};
  constexpr const char *kLabel = "  registers:   ";
  constexpr const char *kIndent = "               ";
  std::string text;
  char cell[64];
  for (size_t i = 0; i < std::size(kOrder); i++) {
    std::snprintf(cell, sizeof(cell), "%-3s %s", kOrder[i].name, Hex(state[kOrder[i].reg], 16).c_str());
    // Cells go four to a line: i = 0 starts with the label, 4, 8 and 12 with the indent that lines
    // up under it, and i % 4 == 3 ends the line.
    text += i % 4 != 0 ? "  " : i == 0 ? kLabel : kIndent;
    text += cell;
    if (i % 4 == 3) text += "\n";
  }
  std::snprintf(cell, sizeof(cell), "rip %s  rflags %s", Hex(state.rip, 16).c_str(), Hex(state.rflags, 8).c_str());
  return text + kIndent + cell + "\n";
}

}  // namespace

std::string PlaceInImage(uint64_t address, const MappedImage &image, const SymbolMap *symbols) {
  if (!image.Contains(address)) return "outside the image";
  const MappedSection *section = image.SectionAt(address);
  std::string place =
      section ? section->name + "+" + Hex(address - section->start) : "headers+" + Hex(address - image.Base());
  // The map is searched by offset from the image base, not by address. Header addresses have no
  // section and get no symbol.
  if (symbols != nullptr && section != nullptr) {
    if (std::optional<SymbolMap::Place> symbol = symbols->At(address - image.Base())) {
      place += " (" + symbol->name + "+" + Hex(symbol->offset) + ")";
    }
  }
  return place;
}

std::string FaultReport(const FaultFacts &facts, const MappedImage &image, const SymbolMap *symbols) {
  std::string bytes;
  // A decoded instruction shows just its own bytes; without one, up to 8 bytes are shown.
  const size_t shown = facts.instruction ? facts.instruction->length : std::min<size_t>(facts.bytes.size(), 8);
  for (size_t i = 0; i < shown && i < facts.bytes.size(); i++) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", facts.bytes[i]);
    bytes += byte;
  }
  std::string report = "errlog-sim: " + facts.imageName + ": the image stopped: " + facts.problem + "\n";
  report += "  during:      " + facts.activity + "\n";
  report += "  instruction: " + (facts.instruction ? facts.instruction->text : std::string("(not decodable)")) + "  [" +
            bytes + "]\n";
  report += "  at:          " + Hex(facts.address, 16) + ", " + PlaceInImage(facts.address, image, symbols) + "\n";
  report += Registers(facts.state);
  report += "  image:       loaded at " + Hex(image.Base(), 16) +
            ", instructions run: " + std::to_string(facts.instructions) +
            (symbols ? "" : "; no map file of this link beside it, so no symbols") + "\n";
  return report;
}

}  // namespace sim::image
