// The simulated machine's I/O port bus. Device models claim port ranges; an
// access nobody claims reads all ones and is counted, as on real x86.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Sim/Machine/BusCore.h"

namespace sim {

// What a device model offers the bus: one read and one write, with the port
// as an offset into the range it claimed and the access width in bytes.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t offset, unsigned width) = 0;
  virtual void IoWrite(uint16_t offset, unsigned width, uint32_t value) = 0;
  // Whether the device decodes the port now (a UART answers only while its
  // Super I/O logical device is active at its base).
  virtual bool Decodes(uint16_t /*offset*/) const { return true; }
};

struct IoAccess {
  uint16_t port;
  unsigned width;  // 1, 2 or 4
  bool write;
  uint32_t value;          // written, or read back
  uint64_t timeNs;         // simulated time at the start of the access
  bool interruptsEnabled;  // the CPU's interrupt flag during the access
  // The claim that answered, by its name (alive as long as the bus), and the
  // port as an offset into it; empty and 0 when nobody did.
  std::string_view device = {};
  uint16_t offset = 0;
};

class IoBus : public BusCore<uint16_t, IoDevice, IoAccess> {
 public:
  explicit IoBus(Clock &clock) : BusCore(clock) {}

  // Claims may overlap (BusCore.h). `name` groups accesses for counting.
  void Claim(uint16_t first, uint16_t count, IoDevice *device, std::string name);

  uint32_t Read(uint16_t port, unsigned width);
  void Write(uint16_t port, unsigned width, uint32_t value);
};

}  // namespace sim
