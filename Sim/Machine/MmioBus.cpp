#include "Sim/Machine/MmioBus.h"

#include <stdexcept>

#include "Sim/Machine/Clock.h"

namespace sim {

void MmioBus::Claim(uint64_t first, uint64_t size, MmioDevice *device, std::string name) {
  if (device == nullptr || size == 0 || first + (size - 1) < first) {
    throw std::invalid_argument("bad MMIO claim for " + name);
  }
  ranges_.push_back(Range{first, size, device, std::move(name)});
}

std::vector<MmioRegion> MmioBus::Regions() const {
  std::vector<MmioRegion> regions;
  for (const Range &range : ranges_) regions.push_back({range.first, range.size, range.name});
  return regions;
}

const MmioBus::Range *MmioBus::Find(uint64_t address) const {
  for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range) {
    if (address >= range->first && address - range->first < range->size &&
        range->device->Decodes(address - range->first)) {
      return &*range;
    }
  }
  return nullptr;
}

uint8_t MmioBus::Read8(uint64_t address) {
  const uint64_t start = clock_.NowNs();
  uint8_t value = 0xFF;
  if (const Range *range = Find(address)) {
    value = range->device->MmioRead8(address - range->first);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(address, false, value, start);
  return value;
}

void MmioBus::Write8(uint64_t address, uint8_t value) {
  const uint64_t start = clock_.NowNs();
  if (const Range *range = Find(address)) {
    range->device->MmioWrite8(address - range->first, value);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(address, true, value, start);
}

void MmioBus::Record(uint64_t address, bool write, uint8_t value, uint64_t start) {
  ++total_;
  const MmioAccess access{address, write, value, start, interruptFlag_ ? interruptFlag_() : false};
  if (tracing_) {
    trace_.push_back(access);
  }
  if (observer_) {
    observer_(access);
  }
}

}  // namespace sim
