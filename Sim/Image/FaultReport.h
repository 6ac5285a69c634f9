// The report of a fault that stops a running image: what went wrong, when,
// the instruction as capstone shows it, where it is in the image (section
// and offset, and the symbol when a map is at hand), and the registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Image/CpuState.h"
#include "Sim/Image/Decoder.h"

namespace sim::image {

class MappedImage;
class SymbolMap;

// ".text+0x990 (ModuleEntryPoint+0x0)", ".data+0x18", "outside the image".
std::string PlaceInImage(uint64_t address, const MappedImage &image, const SymbolMap *symbols);

struct FaultFacts {
  std::string problem;
  std::string activity;  // what the run was doing: "boot", "steps[2]"
  std::string imageName;
  uint64_t address = 0;  // of the instruction
  std::optional<Instruction> instruction;
  std::vector<uint8_t> bytes;  // from the instruction's address on
  CpuState state{};
  uint64_t instructions = 0;  // the image ran before it stopped
};

// Lines ending in '\n', the first starting "errlog-sim: ".
std::string FaultReport(const FaultFacts &facts, const MappedImage &image, const SymbolMap *symbols);

}  // namespace sim::image
