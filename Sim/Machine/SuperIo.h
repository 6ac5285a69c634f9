// A Super I/O configuration interface at index port 0x4E, data port 0x4F.
// Registers 0x00-0x2F are the chip's own (0x07 selects the logical device);
// 0x30-0xFF belong to the selected logical device: 0x30 activate (bit 0),
// 0x60/0x61 I/O base high/low, 0x70 interrupt. The model is always in
// configuration mode: the chips' unlock sequences are not modelled, and a
// write of an unlock key to the index port just selects that index.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Sim/Machine/ByteIoDevice.h"

namespace sim {

class SuperIo : public ByteIoDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x4E;
  static constexpr uint16_t kDataPort = 0x4F;
  static constexpr uint16_t kPortCount = 2;
  enum Register : uint8_t {
    kLogicalDeviceSelect = 0x07,
    kFirstLogicalDeviceRegister = 0x30,
    kActivate = 0x30,
    kIoBaseHigh = 0x60,
    kIoBaseLow = 0x61,
    kInterruptSelect = 0x70,
  };
  static constexpr uint8_t kActivateBit = 0x01;

  struct LogicalDevice {
    uint8_t ldn;
    uint16_t ioBase;
    bool active;
    uint8_t interrupt;

    // The fields a scenario gives, by their names there (ModelFields.h).
    template <typename Fields>
    void DeclareFields(Fields &fields) {
      fields.Required("ldn", ldn);
      fields.Number("ioBase", ioBase);
      fields.Flag("active", active);
      fields.Number("interrupt", interrupt);
    }
  };
  struct RegisterValue {
    uint8_t ldn;  // ignored for registers below 0x30
    uint8_t reg;
    uint8_t value;

    template <typename Fields>
    void DeclareFields(Fields &fields) {
      fields.Number("ldn", ldn);
      fields.Required("reg", reg);
      fields.Required("value", value);
    }
  };
  struct ConfigWrite {
    uint8_t index;
    uint8_t value;
    uint8_t ldn;  // logical device selected at the write
  };

  SuperIo() { Reset(); }
  // Every register 0, logical device 0 selected, index 0.
  void Reset();

  // Test face.
  void SetLogicalDevice(const LogicalDevice &device);
  void SetRegister(const RegisterValue &value);
  uint8_t Reg(uint8_t ldn, uint8_t reg) const;
  uint8_t GlobalReg(uint8_t reg) const { return global_[reg]; }
  uint8_t SelectedLogicalDevice() const { return global_[kLogicalDeviceSelect]; }
  uint8_t Index() const { return index_; }
  uint16_t IoBase(uint8_t ldn) const;
  bool Active(uint8_t ldn) const;
  // Data-port writes in order, with the index they went to.
  const std::vector<ConfigWrite> &Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  // A UART at `base` answers while some logical device is active with that
  // I/O base. The rule goes by base, not by logical device number, since
  // boards differ in which device number holds which UART.
  bool DecodesUartAt(uint16_t base) const;

 protected:
  uint8_t Read8(uint16_t offset) override;
  void Write8(uint16_t offset, uint8_t value) override;

 private:
  uint8_t &At(uint8_t ldn, uint8_t reg);

  uint8_t index_ = 0;
  std::array<uint8_t, kFirstLogicalDeviceRegister> global_{};
  std::vector<std::array<uint8_t, 256>> devices_;  // by LDN
  std::vector<ConfigWrite> writes_;
};

}  // namespace sim
