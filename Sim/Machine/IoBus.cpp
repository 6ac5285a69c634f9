#include "Sim/Machine/IoBus.h"

#include <algorithm>
#include <stdexcept>

#include "Sim/Machine/Clock.h"

namespace sim {

namespace {

uint32_t AllOnes(unsigned width) {
  switch (width) {
    case 1:
      return 0xFF;
    case 2:
      return 0xFFFF;
    case 4:
      return 0xFFFFFFFF;
  }
  throw std::invalid_argument("I/O access width must be 1, 2 or 4 bytes");
}

}  // namespace

// Claims may overlap. Among the devices whose range covers a port and that
// decode it at the time of the access, the latest claim answers: a PCI card
// decoding a legacy port takes it over while the on-board device is
// disabled, and gives it back when it stops decoding.
void IoBus::Claim(uint16_t first, uint16_t count, IoDevice *device, std::string name) {
  if (device == nullptr || count == 0 || uint32_t{first} + count > 0x10000) {
    throw std::invalid_argument("bad I/O claim for " + name);
  }
  ranges_.push_back(Range{first, count, device, std::move(name)});
}

const IoBus::Range *IoBus::Find(uint16_t port) const {
  for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range) {
    if (port >= range->first && port - range->first < range->count &&
        range->device->Decodes(static_cast<uint16_t>(port - range->first))) {
      return &*range;
    }
  }
  return nullptr;
}

uint32_t IoBus::Read(uint16_t port, unsigned width) {
  const uint32_t mask = AllOnes(width);
  IoAccess access{port, width, false, mask, clock_.NowNs(), false};
  if (const Range *range = Find(port)) {
    access.device = range->name;
    access.offset = static_cast<uint16_t>(port - range->first);
    access.value = range->device->IoRead(access.offset, width) & mask;
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  // The device sees the time the access starts; the access then takes its
  // cost on the clock.
  clock_.Advance(accessCostNs_);
  Record(access);
  return access.value;
}

void IoBus::Write(uint16_t port, unsigned width, uint32_t value) {
  IoAccess access{port, width, true, value & AllOnes(width), clock_.NowNs(), false};
  if (const Range *range = Find(port)) {
    access.device = range->name;
    access.offset = static_cast<uint16_t>(port - range->first);
    range->device->IoWrite(access.offset, width, access.value);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(access);
}

void IoBus::Record(IoAccess access) {
  ++total_;
  access.interruptsEnabled = interruptFlag_ ? interruptFlag_() : false;
  if (tracing_) {
    trace_.push_back(access);
  }
  if (observer_) {
    observer_(access);
  }
}

std::vector<std::string> IoBus::DeviceNames() const {
  std::vector<std::string> names;
  for (const Range &range : ranges_) {
    if (std::find(names.begin(), names.end(), range.name) == names.end()) names.push_back(range.name);
  }
  return names;
}

}  // namespace sim
