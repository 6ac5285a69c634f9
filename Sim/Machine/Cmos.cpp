/*
 * A data access uses the index left by the last index write, and does not move it on.
 */
#include "Sim/Machine/Cmos.h"

namespace sim {

void Cmos::Reset() {
  bytes_.fill(0);
  index_ = 0;
  nmiMasked_ = false;
}

uint8_t Cmos::Read8(uint16_t offset) {
  if (offset == 0) {
    return 0xFF;
  }
  // Counted in all-ones mode too.
  ++reads_[index_];
  return readsAllOnes_ ? 0xFF : bytes_[index_];
}

void Cmos::Write8(uint16_t offset, uint8_t value) {
  if (offset == 0) {
    nmiMasked_ = (value & kNmiDisable) != 0;
    index_ = value & kIndexMask;
    return;
  }
  bytes_[index_] = value;
}

}  // namespace sim
