#include "Tools/Run/PciOperations.h"

#include <array>

#include "PciConfig/Pci.h"

namespace errlogsim {

namespace {

// Only the operations the driver has: it reads and or-s 8 bits, reads,
// writes, or-s and and-s 16 bits, and reads and writes 32 bits.
template <auto Read>
uint32_t CallRead(uint64_t address, uint32_t) {
  return Read(address);
}

template <auto Modify, typename T>
uint32_t CallModify(uint64_t address, uint32_t value) {
  return Modify(address, static_cast<T>(value));
}

constexpr std::array<PciOperation, 16> kOperations = {{
    {"PciRead8", 1, false, CallRead<PciRead8>},
    {"PciOr8", 1, true, CallModify<PciOr8, UINT8>},
    {"PciRead16", 2, false, CallRead<PciRead16>},
    {"PciWrite16", 2, true, CallModify<PciWrite16, UINT16>},
    {"PciOr16", 2, true, CallModify<PciOr16, UINT16>},
    {"PciAnd16", 2, true, CallModify<PciAnd16, UINT16>},
    {"PciRead32", 4, false, CallRead<PciRead32>},
    {"PciWrite32", 4, true, CallModify<PciWrite32, UINT32>},
    {"PciCf8Read8", 1, false, CallRead<PciCf8Read8>},
    {"PciCf8Or8", 1, true, CallModify<PciCf8Or8, UINT8>},
    {"PciCf8Read16", 2, false, CallRead<PciCf8Read16>},
    {"PciCf8Write16", 2, true, CallModify<PciCf8Write16, UINT16>},
    {"PciCf8Or16", 2, true, CallModify<PciCf8Or16, UINT16>},
    {"PciCf8And16", 2, true, CallModify<PciCf8And16, UINT16>},
    {"PciCf8Read32", 4, false, CallRead<PciCf8Read32>},
    {"PciCf8Write32", 4, true, CallModify<PciCf8Write32, UINT32>},
}};

}  // namespace

std::span<const PciOperation> PciOperations() { return kOperations; }

const PciOperation *FindPciOperation(std::string_view name) {
  for (const PciOperation &operation : kOperations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

std::string PciOperationNames() {
  std::string names;
  for (const PciOperation &operation : kOperations) names += (names.empty() ? "" : ", ") + std::string(operation.name);
  return names;
}

}  // namespace errlogsim
