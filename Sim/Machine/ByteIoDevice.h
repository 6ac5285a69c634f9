// An I/O device built of 8-bit registers, as the legacy ISA devices are. A
// 16- or 32-bit access to such a device is split by the bus into byte
// cycles at consecutive ports, least significant byte first; the models
// only ever see single bytes.
#pragma once

#include <cstdint>

#include "Sim/Machine/IoBus.h"

namespace sim {

class ByteIoDevice : public IoDevice {
 public:
  uint32_t IoRead(uint16_t offset, unsigned width) override {
    uint32_t value = 0;
    for (unsigned lane = 0; lane < width; ++lane) {
      value |= uint32_t{Read8(static_cast<uint16_t>(offset + lane))} << (8 * lane);
    }
    return value;
  }
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override {
    for (unsigned lane = 0; lane < width; ++lane) {
      Write8(static_cast<uint16_t>(offset + lane), static_cast<uint8_t>(value >> (8 * lane)));
    }
  }

 protected:
  virtual uint8_t Read8(uint16_t offset) = 0;
  virtual void Write8(uint16_t offset, uint8_t value) = 0;
};

}  // namespace sim
