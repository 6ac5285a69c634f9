/*
 * Keeps one register bank shared by the chip and one per logical device, and serves them through
 * an index/data port pair. A write to offset 0 stores the index; other offsets reach the register
 * it names, in the device that register 0x07 currently selects. The setters bypass the ports and
 * leave no entry in the write log.
 */
#include "Sim/Machine/SuperIo.h"

namespace sim {

void SuperIo::Reset() {
  index_ = 0;
  global_.fill(0);
  // A bank for each of the 256 possible `ldn` values keeps the unchecked indexing in range.
  devices_.assign(256, std::array<uint8_t, 256>{});
}

uint8_t &SuperIo::At(uint8_t ldn, uint8_t reg) {
  return reg < kFirstLogicalDeviceRegister ? global_[reg] : devices_[ldn][reg];
}

uint8_t SuperIo::Reg(uint8_t ldn, uint8_t reg) const {
  return reg < kFirstLogicalDeviceRegister ? global_[reg] : devices_[ldn][reg];
}

void SuperIo::SetRegister(const RegisterValue &value) { At(value.ldn, value.reg) = value.value; }

void SuperIo::SetLogicalDevice(const LogicalDevice &device) {
  std::array<uint8_t, 256> &regs = devices_[device.ldn];
  regs[kActivate] = device.active ? kActivateBit : 0;
  regs[kIoBaseHigh] = static_cast<uint8_t>(device.ioBase >> 8);
  regs[kIoBaseLow] = static_cast<uint8_t>(device.ioBase);
  regs[kInterruptSelect] = device.interrupt;
}

uint16_t SuperIo::IoBase(uint8_t ldn) const {
  return static_cast<uint16_t>((devices_[ldn][kIoBaseHigh] << 8) | devices_[ldn][kIoBaseLow]);
}

bool SuperIo::Active(uint8_t ldn) const { return (devices_[ldn][kActivate] & kActivateBit) != 0; }

bool SuperIo::DecodesUartAt(uint16_t base) const {
  for (unsigned ldn = 0; ldn < devices_.size(); ++ldn) {
    if (Active(static_cast<uint8_t>(ldn)) && IoBase(static_cast<uint8_t>(ldn)) == base) {
      return true;
    }
  }
  return false;
}

// Reading the index port returns the index last written.
uint8_t SuperIo::Read8(uint16_t offset) {
  if (offset == 0) {
    return index_;
  }
  return At(SelectedLogicalDevice(), index_);
}

void SuperIo::Write8(uint16_t offset, uint8_t value) {
  if (offset == 0) {
    index_ = value;
    return;
  }
  // Logged before the store, so a write to register 0x07 records the device selected until then,
  // not the new one.
  writes_.push_back(ConfigWrite{index_, value, SelectedLogicalDevice()});
  At(SelectedLogicalDevice(), index_) = value;
}

}  // namespace sim
