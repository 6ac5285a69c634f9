#include "Sim/Machine/IoBus.h"

#include <stdexcept>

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

void IoBus::Claim(uint16_t first, uint16_t count, IoDevice *device, std::string name) {
  if (device == nullptr || count == 0 || uint32_t{first} + count > 0x10000) {
    throw std::invalid_argument("bad I/O claim for " + name);
  }
  AddClaim(first, count, device, std::move(name));
}

// A read nobody answers gives all ones, as on x86.
uint32_t IoBus::Read(uint16_t port, unsigned width) {
  const uint32_t mask = AllOnes(width);
  const IoAccess access = Complete(
      port, IoAccess{port, width, false, mask, 0, false},
      [&](IoDevice &device, uint16_t offset, IoAccess &done) { done.value = device.IoRead(offset, width) & mask; });
  return access.value;
}

void IoBus::Write(uint16_t port, unsigned width, uint32_t value) {
  Complete(port, IoAccess{port, width, true, value & AllOnes(width), 0, false},
           [&](IoDevice &device, uint16_t offset, IoAccess &done) { device.IoWrite(offset, width, done.value); });
}

}  // namespace sim
