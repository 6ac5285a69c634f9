// The simulated machine's memory-mapped I/O space, byte accesses only (the
// driver's seam has no wider MMIO). Devices claim address ranges; a read
// nobody decodes returns 0xFF, as an unbacked MMIO read does on x86. Each
// access costs the same as a port access, and is counted and traced the
// same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sim/Machine/BusCore.h"

namespace sim {

// The MMIO face of a device model, with the address as an offset into the
// range it claimed.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint8_t MmioRead8(uint64_t offset) = 0;
  virtual void MmioWrite8(uint64_t offset, uint8_t value) = 0;
  virtual bool Decodes(uint64_t /*offset*/) const { return true; }
};

// A range a device claimed.
struct MmioRegion {
  uint64_t first;
  uint64_t size;
  std::string name;
};

struct MmioAccess {
  uint64_t address;
  bool write;
  uint8_t value;    // written, or read back
  uint64_t timeNs;  // simulated time at the start of the access
  bool interruptsEnabled;
  // As for a port access (IoAccess): the claim that answered and the offset.
  std::string_view device = {};
  uint64_t offset = 0;
};

class MmioBus : public BusCore<uint64_t, MmioDevice, MmioAccess> {
 public:
  explicit MmioBus(Clock &clock) : BusCore(clock) {}

  // Same overlap rule as the I/O bus (BusCore.h).
  void Claim(uint64_t first, uint64_t size, MmioDevice *device, std::string name);

  uint8_t Read8(uint64_t address);
  void Write8(uint64_t address, uint8_t value);

  // Every claim in the order made, whether its device decodes now or not:
  // the addresses that are MMIO on this machine.
  std::vector<MmioRegion> Regions() const;
};

}  // namespace sim
