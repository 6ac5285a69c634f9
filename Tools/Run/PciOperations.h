// The driver's PCI configuration operations as a scenario names them: the
// generic layer (PciRead8 ...) and the CF8 mechanism under it (PciCf8Read8
// ...), each with its width and what it does with its operand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace errlogsim {

struct PciOperation {
  std::string_view name;
  unsigned width;   // bytes
  bool takesValue;  // write, or, and; a read takes none
  uint32_t (*call)(uint64_t address, uint32_t value);
};

std::span<const PciOperation> PciOperations();
const PciOperation *FindPciOperation(std::string_view name);
// "PciRead8, PciOr8, ..., PciCf8Write32"
std::string PciOperationNames();

}  // namespace errlogsim
