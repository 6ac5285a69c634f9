// CMOS RAM behind index port 0x70 and data port 0x71, 128 bytes. Bit 7 of
// an index write is the NMI mask: it is kept, and is not part of the index.
// The index port is write-only and reads all ones. The bytes are plain
// storage: the clock's update cycle and status-register side effects are
// not modelled.
#pragma once

#include <array>
#include <cstdint>

#include "Sim/Machine/ByteIoDevice.h"

namespace sim {

class Cmos : public ByteIoDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;
  static constexpr uint16_t kPortCount = 2;
  static constexpr unsigned kSize = 128;
  static constexpr uint8_t kNmiDisable = 0x80;
  static constexpr uint8_t kIndexMask = 0x7F;

  Cmos() { Reset(); }
  // Bytes 0, index 0, NMI unmasked. Read counts and the fault mode are the
  // test's and are kept.
  void Reset();

  // Test face.
  void SetByte(uint8_t index, uint8_t value) { bytes_[index & kIndexMask] = value; }
  uint8_t Byte(uint8_t index) const { return bytes_[index & kIndexMask]; }
  uint64_t Reads(uint8_t index) const { return reads_[index & kIndexMask]; }
  uint8_t Index() const { return index_; }
  bool NmiMasked() const { return nmiMasked_; }
  // A battery-dead or absent RTC: every data read returns 0xFF. Writes are
  // still stored.
  void SetReadsAllOnes(bool on) { readsAllOnes_ = on; }

 protected:
  uint8_t Read8(uint16_t offset) override;
  void Write8(uint16_t offset, uint8_t value) override;

 private:
  std::array<uint8_t, kSize> bytes_{};
  std::array<uint64_t, kSize> reads_{};
  uint8_t index_ = 0;
  bool nmiMasked_ = false;
  bool readsAllOnes_ = false;
};

}  // namespace sim
