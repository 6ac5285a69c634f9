// The simulated machine's virtual clock, in nanoseconds. Port accesses
// advance it; device timing (a UART's shift register) runs on it.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t NowNs() const { return nowNs_; }
  void Advance(uint64_t ns) { nowNs_ += ns; }

 private:
  uint64_t nowNs_ = 0;
};

}  // namespace sim
