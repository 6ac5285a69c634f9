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
  const uint64_t start = clock_.NowNs();
  uint32_t value = mask;
  const Range *range = Find(port);
  if (range) {
    value = range->device->IoRead(static_cast<uint16_t>(port - range->first), width) & mask;
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  // The device sees the time the access starts; the access then takes its
  // cost on the clock.
  clock_.Advance(accessCostNs_);
  Record(port, width, false, value, start, range);
  return value;
}

void IoBus::Write(uint16_t port, unsigned width, uint32_t value) {
  value &= AllOnes(width);
  const uint64_t start = clock_.NowNs();
  const Range *range = Find(port);
  if (range) {
    range->device->IoWrite(static_cast<uint16_t>(port - range->first), width, value);
    ++byDevice_[range->name];
  } else {
    ++unclaimed_;
  }
  clock_.Advance(accessCostNs_);
  Record(port, width, true, value, start, range);
}

std::vector<std::string> IoBus::DeviceNames() const {
  std::vector<std::string> names;
  for (const Range &range : ranges_) {
    if (std::find(names.begin(), names.end(), range.name) == names.end()) {
      names.push_back(range.name);
    }
  }
  return names;
}

void IoBus::Record(uint16_t port, unsigned width, bool write, uint32_t value, uint64_t start, const Range *range) {
  ++total_;
  const IoAccess access{port,
                        width,
                        write,
                        value,
                        start,
                        interruptFlag_ ? interruptFlag_() : false,
                        range ? std::string_view(range->name) : std::string_view()};
  if (tracing_) {
    trace_.push_back(access);
  }
  if (observer_) {
    observer_(access);
  }
}

}  // namespace sim
