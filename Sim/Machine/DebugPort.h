// The POST code port 0xE8: a write-only latch that records what the
// firmware writes to it. Reads return all ones.
#pragma once

#include <cstdint>
#include <vector>

#include "Sim/Machine/IoBus.h"

namespace sim {

class Clock;

class DebugPort : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0xE8;

  struct Write {
    unsigned width;
    uint32_t value;
    uint64_t timeNs;
  };

  explicit DebugPort(Clock &clock) : clock_(clock) {}

  uint32_t IoRead(uint16_t offset, unsigned width) override;
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override;

  // Test face.
  const std::vector<Write> &Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

 private:
  Clock &clock_;
  std::vector<Write> writes_;
};

}  // namespace sim
