// The simulated PCI host bridge: the legacy configuration mechanism at
// 0xCF8 (CONFIG_ADDRESS) and 0xCFC-0xCFF (CONFIG_DATA), and a topology of
// functions and PCI-to-PCI bridges behind it.
//
// Bus face: IoRead/IoWrite with the port as an offset from 0xCF8. Test face:
// a builder that describes the topology, raw register access on each
// function, and a log of every configuration cycle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Sim/Machine/IoBus.h"

namespace sim {

class Cpu;

namespace pci {

// CONFIG_ADDRESS (0xCF8) fields.
namespace ConfigAddress {
inline constexpr uint32_t kEnable = 1u << 31;
// Register bits 11:8, honoured only while the calling node's
// NodeAccessControl allows extended configuration access.
inline constexpr unsigned kExtendedRegisterShift = 24;
inline constexpr uint32_t kExtendedRegisterMask = 0xFu << kExtendedRegisterShift;
inline constexpr unsigned kBusShift = 16;
inline constexpr unsigned kDeviceShift = 11;
inline constexpr unsigned kFunctionShift = 8;
inline constexpr uint32_t kRegisterMask = 0xFC;  // bits 1:0 are ignored
}  // namespace ConfigAddress

// Configuration-space register offsets.
namespace Reg {
inline constexpr uint16_t kVendorId = 0x00;
inline constexpr uint16_t kDeviceId = 0x02;
inline constexpr uint16_t kCommand = 0x04;
inline constexpr uint16_t kStatus = 0x06;
inline constexpr uint16_t kHeaderType = 0x0E;
inline constexpr uint16_t kBar0 = 0x10;
inline constexpr uint16_t kCapabilitiesPointer = 0x34;
// Type 1 (bridge) header.
inline constexpr uint16_t kPrimaryBus = 0x18;
inline constexpr uint16_t kSecondaryBus = 0x19;
inline constexpr uint16_t kSubordinateBus = 0x1A;
inline constexpr uint16_t kIoBase = 0x1C;
inline constexpr uint16_t kIoLimit = 0x1D;
inline constexpr uint16_t kMemoryBase = 0x20;
inline constexpr uint16_t kMemoryLimit = 0x22;
inline constexpr uint16_t kIoBaseUpper16 = 0x30;
inline constexpr uint16_t kIoLimitUpper16 = 0x32;
// Offsets inside the power-management capability.
inline constexpr uint16_t kPmCapabilities = 0x02;
inline constexpr uint16_t kPmControlStatus = 0x04;
// In the node function: bus 0, device Node::kDeviceBase + node,
// function Node::kFunction.
inline constexpr uint16_t kNodeAccessControl = 0x44;
}  // namespace Reg

namespace Command {
inline constexpr uint16_t kIoSpace = 1u << 0;
inline constexpr uint16_t kMemorySpace = 1u << 1;
inline constexpr uint16_t kBusMaster = 1u << 2;
}  // namespace Command

namespace Status {
inline constexpr uint16_t kCapabilitiesList = 1u << 4;
}

namespace HeaderType {
inline constexpr uint8_t kEndpoint = 0x00;
inline constexpr uint8_t kBridge = 0x01;
}  // namespace HeaderType

namespace Bar {
inline constexpr uint32_t kIoSpace = 1u << 0;
inline constexpr uint32_t kMemory64 = 2u << 1;  // type field, bits 2:1
inline constexpr uint32_t kPrefetchable = 1u << 3;
inline constexpr uint32_t kIoTypeMask = 0x3;
inline constexpr uint32_t kMemoryTypeMask = 0xF;
}  // namespace Bar

// Bridge I/O base/limit bits 3:0: the addressing the window decodes.
namespace BridgeIo {
inline constexpr uint8_t kAddressing16 = 0x0;
inline constexpr uint8_t kAddressing32 = 0x1;
}  // namespace BridgeIo

namespace PmControlStatus {
inline constexpr uint16_t kPowerStateMask = 0x3;
inline constexpr uint8_t kD0 = 0;
inline constexpr uint8_t kD3 = 3;
}  // namespace PmControlStatus

namespace Node {
inline constexpr uint8_t kDeviceBase = 0x18;
inline constexpr uint8_t kFunction = 4;
inline constexpr unsigned kCount = 8;
inline constexpr uint32_t kExtendedConfigEnable = 1u << 0;  // in NodeAccessControl
}  // namespace Node

}  // namespace pci

// A base address register as the device decodes it: its space, the address
// it powers on with and its size (a power of two; it also fixes which bits
// are writable, which is what sizing reads back).
struct PciBar {
  enum class Space { Io, Memory32, Memory64 };
  Space space;
  uint64_t base;
  uint64_t size;
  bool prefetchable;

  static PciBar Io(uint32_t base, uint32_t size) { return {Space::Io, base, size, false}; }
  static PciBar Memory32(uint32_t base, uint32_t size, bool prefetchable = false) {
    return {Space::Memory32, base, size, prefetchable};
  }
  // Takes two BAR slots: `index` and `index + 1`.
  static PciBar Memory64(uint64_t base, uint64_t size, bool prefetchable = false) {
    return {Space::Memory64, base, size, prefetchable};
  }
};

// One function's 4 KiB configuration space. Every byte has a writable mask;
// a write from the bus changes only the writable bits, which is all that
// read-only bits, BAR type bits and BAR sizing need.
//
// The setters describe the function as it powers on: each sets the live
// register and the value PciHost::Reset() restores. Setters that break an
// invariant a test relies on (bad BAR size, misaligned window) throw
// std::invalid_argument; bridge setters on an endpoint throw std::logic_error.
class PciFunction {
 public:
  static constexpr size_t kConfigSize = 4096;

  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  PciFunction &SetIds(uint16_t vendorId, uint16_t deviceId);
  PciFunction &SetBar(unsigned index, const PciBar &bar);
  // A power-management capability at `offset`, linked at the head of the
  // capability list, with its power state writable.
  PciFunction &SetPmCap(uint8_t offset, uint8_t powerState);

  // Bridges only. Windows are given as addresses: I/O base 4 KiB aligned and
  // limit ending in 0xFFF; memory base 1 MiB aligned and limit ending in
  // 0xFFFFF. A base above the limit describes a closed window.
  PciFunction &SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate);
  PciFunction &SetIoWindow(uint32_t base, uint32_t limit, bool addressing32);
  PciFunction &SetMemoryWindow(uint32_t base, uint32_t limit);

  // Raw test face: set registers regardless of the writable mask, change the
  // mask, and read what the bus would read.
  PciFunction &SetConfig8(uint16_t offset, uint8_t value) { return SetRaw(offset, 1, value); }
  PciFunction &SetConfig16(uint16_t offset, uint16_t value) { return SetRaw(offset, 2, value); }
  PciFunction &SetConfig32(uint16_t offset, uint32_t value) { return SetRaw(offset, 4, value); }
  PciFunction &SetWritableMask8(uint16_t offset, uint8_t mask) { return SetMask(offset, 1, mask); }
  PciFunction &SetWritableMask16(uint16_t offset, uint16_t mask) { return SetMask(offset, 2, mask); }
  PciFunction &SetWritableMask32(uint16_t offset, uint32_t mask) { return SetMask(offset, 4, mask); }
  uint8_t Config8(uint16_t offset) const { return static_cast<uint8_t>(Load(live_, offset, 1)); }
  uint16_t Config16(uint16_t offset) const { return static_cast<uint16_t>(Load(live_, offset, 2)); }
  uint32_t Config32(uint16_t offset) const { return Load(live_, offset, 4); }

  bool IsBridge() const { return (Config8(pci::Reg::kHeaderType) & 0x7F) == pci::HeaderType::kBridge; }
  uint8_t Device() const { return device_; }
  uint8_t Function() const { return function_; }
  // The bridge whose secondary bus this function sits on; nullptr for bus 0.
  const PciFunction *Parent() const { return parent_; }

  // Whether an I/O access to `port` reaches this function through BAR
  // `bar`: the BAR is an I/O BAR whose range holds the port, the function's
  // Command has I/O space on, and so has every bridge on the way from bus 0,
  // each with the port inside its I/O window; and each of them is in D0
  // (or has no power-management capability).
  bool ReachesIo(unsigned bar, uint32_t port) const;
  bool InD0() const;

  // Configuration cycles that reached this function.
  uint64_t ConfigReads() const { return reads_; }
  uint64_t ConfigWrites() const { return writes_; }

 private:
  friend class PciHost;
  using Bytes = std::array<uint8_t, kConfigSize>;

  // Made by PciHost::AddFunction and AddBridge only.
  PciFunction(const PciFunction *parent, uint8_t device, uint8_t function, uint8_t headerType);

  static uint32_t Load(const Bytes &bytes, uint16_t offset, unsigned width);
  static void Store(Bytes &bytes, uint16_t offset, unsigned width, uint32_t value);
  static void CheckRange(uint16_t offset, unsigned width);
  PciFunction &SetRaw(uint16_t offset, unsigned width, uint32_t value);
  PciFunction &SetMask(uint16_t offset, unsigned width, uint32_t mask);
  void RequireBridge(const char *what) const;

  // Bus face, for PciHost.
  uint32_t BusRead(uint16_t offset, unsigned width);
  void BusWrite(uint16_t offset, unsigned width, uint32_t value);
  void Reset() { live_ = powerOn_; }

  const PciFunction *parent_;
  uint8_t device_;
  uint8_t function_;
  Bytes live_{};
  Bytes powerOn_{};
  Bytes writable_{};
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
};

// What became of a configuration cycle.
enum class PciCycle {
  Delivered,
  NoFunction,        // absent bus, device or function: all ones, write dropped
  ExtendedDisabled,  // register >= 0x100 without NodeAccessControl: all ones
};

struct PciConfigAccess {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint16_t offset;  // byte offset in the configuration space, 0..0xFFF
  unsigned width;   // 1, 2 or 4
  bool write;
  uint32_t value;  // written, or read back
  PciCycle outcome;
};

class PciHost : public IoDevice {
 public:
  static constexpr uint16_t kFirstPort = 0xCF8;
  static constexpr uint16_t kPortCount = 8;

  // `apicId` gives the initial APIC ID of the CPU making the access; the
  // default is a single CPU with APIC ID 0.
  explicit PciHost(std::function<uint8_t()> apicId = {});
  explicit PciHost(const Cpu &cpu);

  // Bus face: offset 0 is CONFIG_ADDRESS, offsets 4..7 are CONFIG_DATA.
  uint32_t IoRead(uint16_t offset, unsigned width) override;
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override;

  // Topology. `bus` 0 is the root; a function on bus N > 0 is placed on the
  // secondary bus of the bridge that routes bus N now, and from then on moves
  // with that bridge when its bus numbers change. Throws std::logic_error if
  // no bridge routes `bus` or the slot is taken.
  PciFunction &AddFunction(uint8_t bus, uint8_t device, uint8_t function);
  PciFunction &AddBridge(uint8_t bus, uint8_t device, uint8_t function);
  // The function that gates extended configuration access for `node`
  // (bus 0, device pci::Node::kDeviceBase + node, function pci::Node::kFunction).
  PciFunction &AddNodeAccessControl(unsigned node, bool extendedEnabled = false);

  // The function a configuration cycle to this address reaches now.
  PciFunction *Find(uint8_t bus, uint8_t device, uint8_t function);
  static unsigned NodeOfApicId(uint8_t apicId);

  // Power-on: CONFIG_ADDRESS cleared and every function back to the
  // registers its setters described. The log and counters are kept.
  void Reset();

  // Test face. SetLatchedAddress: CONFIG_ADDRESS as earlier firmware left
  // it, without a cycle on the bus.
  uint32_t LatchedAddress() const { return address_; }
  void SetLatchedAddress(uint32_t address) { address_ = address; }
  const std::vector<PciConfigAccess> &ConfigLog() const { return log_; }
  void ClearConfigLog() { log_.clear(); }

 private:
  struct Target {
    uint8_t bus, device, function;
    uint16_t offset;
  };
  PciFunction &Add(uint8_t bus, uint8_t device, uint8_t function, uint8_t headerType);
  PciFunction *FindOn(const PciFunction *segment, uint8_t device, uint8_t function) const;
  std::optional<const PciFunction *> SegmentOf(uint8_t bus) const;
  bool ExtendedAllowed() const;
  Target Decode(unsigned lane) const;
  PciCycle Route(const Target &target, PciFunction **function) const;

  std::function<uint8_t()> apicId_;
  uint32_t address_ = 0;
  std::vector<std::unique_ptr<PciFunction>> functions_;
  // The functions on each segment (nullptr: bus 0), in the order they were
  // added: at most 256 each, so a lookup costs the same on any topology.
  std::unordered_map<const PciFunction *, std::vector<PciFunction *>> children_;
  std::vector<PciConfigAccess> log_;
};

}  // namespace sim
