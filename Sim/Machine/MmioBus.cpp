/*
 * Routes byte reads and writes on the MMIO space to the device whose claim covers the address,
 * searching claims newest first. Each access looks up the range, lets the device act, counts the
 * result, then advances the clock and goes through Record, which fills in the interrupt flag and
 * feeds the trace and observer. Claims are only appended, so a later one can shadow an earlier one
 * but never removes it.
 */
#include "Sim/Machine/MmioBus.h"

#include <algorithm>
#include <stdexcept>

#include "Sim/Machine/Clock.h"

namespace sim {

void MmioBus::Claim(uint64_t first, uint64_t size, MmioDevice *device, std::string name) {
  // The sum is the last address, not the one after it, so a range may end exactly at 2^64-1: first
  // 0xFFFFFFFFFFFFF000 with size 0x1000 passes, while size 0x1001 wraps to 0 and throws.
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
    // Comparing the distance from first avoids computing the range's end, which would wrap to 0
    // for a range that reaches the top of the address space.
    if (address >= range->first && address - range->first < range->size &&
        range->device->Decodes(address - range->first)) {
      return &*range;
    }
  }
  return nullptr;
}

uint8_t MmioBus::Read8(uint64_t address) {
  MmioAccess access{address, false, 0xFF, clock_.NowNs(), false};
  if (const Range *range = Find(address)) {
    access.device = range->name;
    access.offset = address - range->first;
    access.value = range->device->MmioRead8(access.offset);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(access);
  return access.value;
}

void MmioBus::Write8(uint64_t address, uint8_t value) {
  MmioAccess access{address, true, value, clock_.NowNs(), false};
  if (const Range *range = Find(address)) {
    access.device = range->name;
    access.offset = address - range->first;
    range->device->MmioWrite8(access.offset, value);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(access);
}

void MmioBus::Record(MmioAccess access) {
  ++total_;
  // Sampled after the device has handled the access, unlike timeNs, which is taken before it.
  access.interruptsEnabled = interruptFlag_ ? interruptFlag_() : false;
  if (tracing_) {
    trace_.push_back(access);
  }
  if (observer_) {
    observer_(access);
  }
}

std::vector<std::string> MmioBus::DeviceNames() const {
  std::vector<std::string> names;
  for (const Range &range : ranges_) {
    if (std::find(names.begin(), names.end(), range.name) == names.end()) names.push_back(range.name);
  }
  return names;
}

}  // namespace sim
