#include "Sim/Machine/MmioBus.h"

#include <stdexcept>

namespace sim {

void MmioBus::Claim(uint64_t first, uint64_t size, MmioDevice *device, std::string name) {
  if (device == nullptr || size == 0 || first + (size - 1) < first) {
    throw std::invalid_argument("bad MMIO claim for " + name);
  }
  AddClaim(first, size, device, std::move(name));
}

std::vector<MmioRegion> MmioBus::Regions() const {
  std::vector<MmioRegion> regions;
  for (const Range &range : Claims()) regions.push_back({range.first, range.size, range.name});
  return regions;
}

// A read nobody decodes gives 0xFF, as an unbacked MMIO read does on x86.
uint8_t MmioBus::Read8(uint64_t address) {
  const MmioAccess access =
      Complete(address, MmioAccess{address, false, 0xFF, 0, false},
               [](MmioDevice &device, uint64_t offset, MmioAccess &done) { done.value = device.MmioRead8(offset); });
  return access.value;
}

void MmioBus::Write8(uint64_t address, uint8_t value) {
  Complete(address, MmioAccess{address, true, value, 0, false},
           [](MmioDevice &device, uint64_t offset, MmioAccess &done) { device.MmioWrite8(offset, done.value); });
}

}  // namespace sim
