/*
 * Writes are logged in order with their simulated time; reads change nothing.
 */
#include "Sim/Machine/DebugPort.h"

#include "Sim/Machine/Clock.h"

namespace sim {

uint32_t DebugPort::IoRead(uint16_t /*offset*/, unsigned width) {
  // Shifting a 32-bit one by 32 would be undefined.
  return width >= 4 ? 0xFFFFFFFF : (uint32_t{1} << (8 * width)) - 1;
}

void DebugPort::IoWrite(uint16_t /*offset*/, unsigned width, uint32_t value) {
  writes_.push_back(Write{width, value, clock_.NowNs()});
}

}  // namespace sim
