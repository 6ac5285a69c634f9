#include "Sim/Machine/PciHost.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "Sim/Machine/Cpu.h"

namespace sim {
namespace {

// All ones for an access of that many bytes, so Ones(2) is 0xFFFF. Width 4 is handled apart
// because shifting a 32-bit value by 32 is undefined.
constexpr uint32_t Ones(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

constexpr unsigned kEndpointBarCount = 6;
constexpr unsigned kBridgeBarCount = 2;
// Capabilities live after the 64-byte header, in the first 256 bytes.
constexpr uint16_t kFirstCapabilityOffset = 0x40;
constexpr uint8_t kPmCapabilityId = 0x01;
constexpr uint16_t kPmCapabilitiesVersion = 0x0003;
constexpr uint16_t kPmCapabilitySize = 8;
constexpr uint16_t kLegacySpaceSize = 0x100;

constexpr uint32_t kIoWindowGranule = 0x1000;
constexpr uint32_t kMemoryWindowGranule = 0x100000;

void Require(bool ok, const std::string &what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

// --- PciFunction -----------------------------------------------------------

PciFunction::PciFunction(const PciFunction *parent, uint8_t device, uint8_t function, uint8_t headerType)
    : parent_(parent), device_(device), function_(function) {
  SetConfig8(pci::Reg::kHeaderType, headerType);
  // Masks start at zero, so a register not given one here or by a setter is read-only from the
  // bus.
  SetMask(pci::Reg::kCommand, 2, pci::Command::kIoSpace | pci::Command::kMemorySpace | pci::Command::kBusMaster);
  if (headerType == pci::HeaderType::kBridge) {
    SetMask(pci::Reg::kPrimaryBus, 1, 0xFF);
    SetMask(pci::Reg::kSecondaryBus, 1, 0xFF);
    SetMask(pci::Reg::kSubordinateBus, 1, 0xFF);
    // Bits 3:0 of the I/O base and limit name the addressing; only address
    // bits 15:12 are programmable.
    SetMask(pci::Reg::kIoBase, 1, 0xF0);
    SetMask(pci::Reg::kIoLimit, 1, 0xF0);
    SetMask(pci::Reg::kMemoryBase, 2, 0xFFF0);
    SetMask(pci::Reg::kMemoryLimit, 2, 0xFFF0);
  }
}

void PciFunction::CheckRange(uint16_t offset, unsigned width) {
  if (width != 1 && width != 2 && width != 4) throw std::invalid_argument("PCI config width must be 1, 2 or 4");
  if (offset + width > kConfigSize) throw std::out_of_range("PCI config offset past 4 KiB");
}

// Assembles the bytes in little-endian order whatever the host's own order: 0x34 followed by 0x12
// reads as 0x1234 at width 2.
uint32_t PciFunction::Load(const Bytes &bytes, uint16_t offset, unsigned width) {
  CheckRange(offset, width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void PciFunction::Store(Bytes &bytes, uint16_t offset, unsigned width, uint32_t value) {
  CheckRange(offset, width);
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes both images, so the value survives Reset. It ignores the writable mask and leaves the
// cycle counters alone, which sets it apart from BusWrite.
PciFunction &PciFunction::SetRaw(uint16_t offset, unsigned width, uint32_t value) {
  Store(live_, offset, width, value);
  Store(powerOn_, offset, width, value);
  return *this;
}

// There is a single mask image with no power-on copy, so a mask changed after setup stays changed
// across Reset.
PciFunction &PciFunction::SetMask(uint16_t offset, unsigned width, uint32_t mask) {
  Store(writable_, offset, width, mask);
  return *this;
}

uint32_t PciFunction::BusRead(uint16_t offset, unsigned width) {
  ++reads_;
  return Load(live_, offset, width);
}

void PciFunction::BusWrite(uint16_t offset, unsigned width, uint32_t value) {
  ++writes_;
  const uint32_t mask = Load(writable_, offset, width);
  // Keeps the read-only bits and takes the rest from the bus. With an I/O BAR of 0x1001 and mask
  // 0xFFFFFF00, writing 0xFFFFFFFF leaves 0xFFFFFF01: the type bit stays and the size can be read
  // from the zeros above it.
  Store(live_, offset, width, (Load(live_, offset, width) & ~mask) | (value & mask));
}

void PciFunction::RequireBridge(const char *what) const {
  if (!IsBridge()) throw std::logic_error(std::string(what) + " on a function that is not a bridge");
}

PciFunction &PciFunction::SetIds(uint16_t vendorId, uint16_t deviceId) {
  SetConfig16(pci::Reg::kVendorId, vendorId);
  return SetConfig16(pci::Reg::kDeviceId, deviceId);
}

// A function with a power-management capability decodes I/O and memory in
// D0 only; in D1 to D3 it answers configuration cycles alone. The walk stops
// after as many entries as the legacy space has room for, so a list that
// loops ends.
bool PciFunction::InD0() const {
  if ((Config16(pci::Reg::kStatus) & pci::Status::kCapabilitiesList) == 0) return true;
  uint8_t offset = Config8(pci::Reg::kCapabilitiesPointer) & 0xFC;
  for (unsigned entries = 0; offset != 0 && entries < kLegacySpaceSize / 4; entries++) {
    if (Config8(offset) == kPmCapabilityId) {
      return (Config16(offset + pci::Reg::kPmControlStatus) & pci::PmControlStatus::kPowerStateMask) ==
             pci::PmControlStatus::kD0;
    }
    offset = Config8(offset + 1) & 0xFC;
  }
  return true;
}

bool PciFunction::ReachesIo(unsigned bar, uint32_t port) const {
  const uint16_t offset = static_cast<uint16_t>(pci::Reg::kBar0 + 4 * bar);
  const uint32_t value = Config32(offset);
  if ((value & pci::Bar::kIoSpace) == 0 || (Config16(pci::Reg::kCommand) & pci::Command::kIoSpace) == 0 || !InD0()) {
    return false;
  }
  // The BAR's size is what its writable mask leaves: every bit below it,
  // the type bits among them, is hard-wired.
  const uint32_t size = ~Load(writable_, offset, 4) + 1;
  const uint32_t base = value & ~pci::Bar::kIoTypeMask;
  if (port < base || port - base >= size) {
    return false;
  }
  for (const PciFunction *bridge = parent_; bridge != nullptr; bridge = bridge->parent_) {
    const uint32_t windowBase = (uint32_t{bridge->Config8(pci::Reg::kIoBase)} & 0xF0) << 8 |
                                uint32_t{bridge->Config16(pci::Reg::kIoBaseUpper16)} << 16;
    const uint32_t windowLimit = (uint32_t{bridge->Config8(pci::Reg::kIoLimit)} & 0xF0) << 8 | 0xFFF |
                                 uint32_t{bridge->Config16(pci::Reg::kIoLimitUpper16)} << 16;
    if ((bridge->Config16(pci::Reg::kCommand) & pci::Command::kIoSpace) == 0 || !bridge->InD0() ||
        port < windowBase || port > windowLimit) {
      return false;
    }
  }
  return true;
}

PciFunction &PciFunction::SetBar(unsigned index, const PciBar &bar) {
  const bool wide = bar.space == PciBar::Space::Memory64;
  const unsigned slots = IsBridge() ? kBridgeBarCount : kEndpointBarCount;
  // A 64-bit BAR also needs the next slot, so index 5 is refused on an endpoint, and a bridge can
  // hold one only at index 0.
  Require(index + (wide ? 2 : 1) <= slots, "BAR index out of range for this header type");
  // This also rejects size 0, so it has to come before the modulo in the alignment check.
  Require(std::has_single_bit(bar.size), "BAR size must be a power of two");
  Require(bar.base % bar.size == 0, "BAR base must be aligned to its size");

  uint32_t typeBits = 0;
  uint64_t limit = uint64_t{1} << 32;
  switch (bar.space) {
    case PciBar::Space::Io:
      Require(bar.size >= 4, "I/O BAR size below 4 bytes");
      typeBits = pci::Bar::kIoSpace;
      break;
    case PciBar::Space::Memory32:
      Require(bar.size >= 16, "memory BAR size below 16 bytes");
      break;
    case PciBar::Space::Memory64:
      Require(bar.size >= 16, "memory BAR size below 16 bytes");
      typeBits = pci::Bar::kMemory64;
      limit = 0;  // no bound within 64 bits
      break;
  }
  if (bar.space != PciBar::Space::Io && bar.prefetchable) typeBits |= pci::Bar::kPrefetchable;
  // The end is exclusive, so base 0xFFFFF000 with size 0x1000 reaches exactly 2^32 and is
  // accepted.
  Require(limit == 0 || bar.base + bar.size <= limit, "BAR does not fit in 32 bits");

  // Address bits below the size are hard-wired zero: that is what a sizing
  // write of all ones reads back. The minimum sizes keep the type bits among
  // them.
  const uint64_t addressMask = ~(bar.size - 1);
  const uint16_t offset = static_cast<uint16_t>(pci::Reg::kBar0 + 4 * index);
  SetConfig32(offset, static_cast<uint32_t>(bar.base) | typeBits);
  SetMask(offset, 4, static_cast<uint32_t>(addressMask));
  if (wide) {
    SetConfig32(offset + 4, static_cast<uint32_t>(bar.base >> 32));
    // Sizes of 4 GiB and more show up in this half: for 8 GiB the low mask is 0 and this one is
    // 0xFFFFFFFE.
    SetMask(offset + 4, 4, static_cast<uint32_t>(addressMask >> 32));
  }
  return *this;
}

PciFunction &PciFunction::SetPmCap(uint8_t offset, uint8_t powerState) {
  Require(offset >= kFirstCapabilityOffset && offset % 4 == 0 && offset + kPmCapabilitySize <= kLegacySpaceSize,
          "capability offset must be dword aligned in 0x40..0xF8");
  Require(powerState <= pci::PmControlStatus::kD3, "power state must be D0..D3");
  // The old head has to be read before the pointer is overwritten at the end, since it becomes
  // this capability's link. Adding 0x40 and then 0x50 gives the chain 0x50, 0x40, 0.
  uint8_t next = Config8(pci::Reg::kCapabilitiesPointer);
  if (next == offset) next = Config8(offset + 1);  // set twice: keep the old link, not a loop
  SetConfig8(offset, kPmCapabilityId);
  SetConfig8(offset + 1, next);
  SetConfig16(offset + pci::Reg::kPmCapabilities, kPmCapabilitiesVersion);
  SetConfig16(offset + pci::Reg::kPmControlStatus, powerState);
  SetMask(offset + pci::Reg::kPmControlStatus, 2, pci::PmControlStatus::kPowerStateMask);
  SetConfig8(pci::Reg::kCapabilitiesPointer, offset);
  return SetConfig16(pci::Reg::kStatus, Config16(pci::Reg::kStatus) | pci::Status::kCapabilitiesList);
}

// SegmentOf uses the secondary and subordinate numbers on its next lookup, so this both opens the
// bus for Add and can change where functions already behind the bridge are found. The primary
// number plays no part in that lookup.
PciFunction &PciFunction::SetBusNumbers(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  RequireBridge("SetBusNumbers");
  SetConfig8(pci::Reg::kPrimaryBus, primary);
  SetConfig8(pci::Reg::kSecondaryBus, secondary);
  return SetConfig8(pci::Reg::kSubordinateBus, subordinate);
}

PciFunction &PciFunction::SetIoWindow(uint32_t base, uint32_t limit, bool addressing32) {
  RequireBridge("SetIoWindow");
  Require(base % kIoWindowGranule == 0, "I/O window base must be 4 KiB aligned");
  Require(limit % kIoWindowGranule == kIoWindowGranule - 1, "I/O window limit must end in 0xFFF");
  Require(addressing32 || (base <= 0xFFFF && limit <= 0xFFFF), "16-bit I/O window above 64 KiB");
  const uint8_t type = addressing32 ? pci::BridgeIo::kAddressing32 : pci::BridgeIo::kAddressing16;
  // A 32-bit window at 0x12000 stores 0x21 here, nibble 2 plus the addressing type, and 0x0001 in
  // the upper half. The type bits lie outside the writable mask, so bus writes cannot alter them.
  SetConfig8(pci::Reg::kIoBase, static_cast<uint8_t>(((base >> 8) & 0xF0) | type));
  SetConfig8(pci::Reg::kIoLimit, static_cast<uint8_t>(((limit >> 8) & 0xF0) | type));
  // With 16-bit addressing the upper halves are read-only zero.
  const uint16_t upperMask = addressing32 ? 0xFFFF : 0;
  SetConfig16(pci::Reg::kIoBaseUpper16, static_cast<uint16_t>(base >> 16));
  SetConfig16(pci::Reg::kIoLimitUpper16, static_cast<uint16_t>(limit >> 16));
  SetMask(pci::Reg::kIoBaseUpper16, 2, upperMask);
  return SetMask(pci::Reg::kIoLimitUpper16, 2, upperMask);
}

PciFunction &PciFunction::SetMemoryWindow(uint32_t base, uint32_t limit) {
  RequireBridge("SetMemoryWindow");
  Require(base % kMemoryWindowGranule == 0, "memory window base must be 1 MiB aligned");
  Require(limit % kMemoryWindowGranule == kMemoryWindowGranule - 1, "memory window limit must end in 0xFFFFF");
  // Only address bits 31:20 are kept. A 1 MiB window from 0xE0100000 to 0xE01FFFFF therefore
  // stores 0xE010 in both registers.
  SetConfig16(pci::Reg::kMemoryBase, static_cast<uint16_t>((base >> 16) & 0xFFF0));
  return SetConfig16(pci::Reg::kMemoryLimit, static_cast<uint16_t>((limit >> 16) & 0xFFF0));
}

// --- PciHost ---------------------------------------------------------------

PciHost::PciHost(std::function<uint8_t()> apicId) : apicId_(std::move(apicId)) {}

// The lambda holds a reference and asks for the ID at each extended access, so the Cpu must
// outlive this host.
PciHost::PciHost(const Cpu &cpu) : PciHost([&cpu] { return cpu.ApicId(); }) {}

// For example, 0x70 has bit 6 set and 3 in bits 5:4, giving node 1 * 4 + 3 = 7.
unsigned PciHost::NodeOfApicId(uint8_t apicId) {
  // APIC ID bit 6 selects the socket (four nodes each), bits 5:4 the node in
  // it; bit 7 and bits 3:0 do not name a node.
  return ((apicId >> 6) & 1) * 4 + ((apicId >> 4) & 3);
}

PciFunction *PciHost::FindOn(const PciFunction *segment, uint8_t device, uint8_t function) const {
  const auto children = children_.find(segment);
  if (children == children_.end()) return nullptr;
  for (PciFunction *f : children->second) {
    if (f->device_ == device && f->function_ == function) return f;
  }
  return nullptr;
}

// The result has two kinds of empty that must not be mixed up: nullopt means that no bridge routes
// the bus, while an optional holding nullptr is bus 0 itself. Callers test the optional first and
// then pass its content to FindOn, where nullptr is the key of the root segment.
std::optional<const PciFunction *> PciHost::SegmentOf(uint8_t bus) const {
  const PciFunction *segment = nullptr;  // bus 0
  if (bus == 0) return segment;
  // Follow the bridges' bus numbers down from the root, as a type 1 cycle
  // does. Each step goes one level deeper in the tree, so this ends.
  for (;;) {
    const PciFunction *next = nullptr;
    const auto children = children_.find(segment);
    if (children == children_.end()) return std::nullopt;
    for (const PciFunction *f : children->second) {
      if (!f->IsBridge()) continue;
      const uint8_t secondary = f->Config8(pci::Reg::kSecondaryBus);
      const uint8_t subordinate = f->Config8(pci::Reg::kSubordinateBus);
      // If sibling bridges claim overlapping ranges, the one added first wins. A bridge still at
      // its zeroed bus numbers matches nothing here, because bus 0 was answered above.
      if (secondary <= bus && bus <= subordinate) {
        next = f;
        break;
      }
    }
    if (next == nullptr) return std::nullopt;  // master abort
    // An exact match ends the walk; otherwise the bus lies deeper. With a root bridge covering 1
    // to 3 and a bridge behind it at 2, bus 2 passes the first and stops at the second.
    if (next->Config8(pci::Reg::kSecondaryBus) == bus) return next;
    segment = next;
  }
}

PciFunction *PciHost::Find(uint8_t bus, uint8_t device, uint8_t function) {
  const auto segment = SegmentOf(bus);
  return segment ? FindOn(*segment, device, function) : nullptr;
}

PciFunction &PciHost::Add(uint8_t bus, uint8_t device, uint8_t function, uint8_t headerType) {
  Require(device < 32 && function < 8, "device must be below 32 and function below 8");
  const auto segment = SegmentOf(bus);
  if (!segment) throw std::logic_error("no bridge routes bus " + std::to_string(bus) + "; add it first");
  if (FindOn(*segment, device, function) != nullptr) throw std::logic_error("PCI function added twice");
  // The constructor is private and PciHost is a friend, which std::make_unique is not, hence the
  // plain new. Holding each function by pointer keeps its address fixed as the vector grows, and
  // children_, parent_ and the references handed to callers depend on that.
  functions_.push_back(std::unique_ptr<PciFunction>(new PciFunction(*segment, device, function, headerType)));
  children_[*segment].push_back(functions_.back().get());
  return *functions_.back();
}

PciFunction &PciHost::AddFunction(uint8_t bus, uint8_t device, uint8_t function) {
  return Add(bus, device, function, pci::HeaderType::kEndpoint);
}

PciFunction &PciHost::AddBridge(uint8_t bus, uint8_t device, uint8_t function) {
  return Add(bus, device, function, pci::HeaderType::kBridge);
}

PciFunction &PciHost::AddNodeAccessControl(unsigned node, bool extendedEnabled) {
  Require(node < pci::Node::kCount, "node must be below 8");
  PciFunction &f = AddFunction(0, static_cast<uint8_t>(pci::Node::kDeviceBase + node), pci::Node::kFunction);
  // Only the enable bit is writable from the bus, so simulated software can turn extended access
  // on or off itself with an ordinary write below 0x100.
  f.SetMask(pci::Reg::kNodeAccessControl, 4, pci::Node::kExtendedConfigEnable);
  return f.SetConfig32(pci::Reg::kNodeAccessControl, extendedEnabled ? pci::Node::kExtendedConfigEnable : 0);
}

void PciHost::Reset() {
  address_ = 0;
  for (auto &f : functions_) f->Reset();
}

// The live register of the calling CPU's node is consulted each time, so a change takes effect on
// the next access. If that node has no access-control function, extended access is refused.
bool PciHost::ExtendedAllowed() const {
  const uint8_t apicId = apicId_ ? apicId_() : 0;
  const auto node = static_cast<uint8_t>(NodeOfApicId(apicId));
  const PciFunction *control = FindOn(nullptr, pci::Node::kDeviceBase + node, pci::Node::kFunction);
  return control != nullptr && (control->Config32(pci::Reg::kNodeAccessControl) & pci::Node::kExtendedConfigEnable) != 0;
}

// Splits the latched address and adds the byte lane. 0x81011144 with lane 2 gives bus 1, device 2,
// function 1 and offset 0x100 | 0x44 | 2 = 0x146; the cast to 8 bits strips the enable and
// extended bits from the bus number.
PciHost::Target PciHost::Decode(unsigned lane) const {
  const uint32_t a = address_;
  const auto extended = static_cast<uint16_t>(((a & pci::ConfigAddress::kExtendedRegisterMask) >> pci::ConfigAddress::kExtendedRegisterShift) << 8);
  return {static_cast<uint8_t>(a >> pci::ConfigAddress::kBusShift), static_cast<uint8_t>((a >> pci::ConfigAddress::kDeviceShift) & 0x1F),
          static_cast<uint8_t>((a >> pci::ConfigAddress::kFunctionShift) & 0x7),
          static_cast<uint16_t>(extended | (a & pci::ConfigAddress::kRegisterMask) | lane)};
}

PciCycle PciHost::Route(const Target &target, PciFunction **function) const {
  *function = nullptr;
  // Checked before the lookup, so a refused extended access reports ExtendedDisabled even when the
  // function does not exist. The function pointer is non-null only for Delivered.
  if (target.offset >= kLegacySpaceSize && !ExtendedAllowed()) return PciCycle::ExtendedDisabled;
  const auto segment = SegmentOf(target.bus);
  if (segment) *function = FindOn(*segment, target.device, target.function);
  return *function != nullptr ? PciCycle::Delivered : PciCycle::NoFunction;
}

uint32_t PciHost::IoRead(uint16_t offset, unsigned width) {
  // Only a dword at 0xCF8 is CONFIG_ADDRESS; narrower reads and the bytes at
  // 0xCF9-0xCFB are not this bridge's registers.
  if (offset < 4) return (offset == 0 && width == 4) ? address_ : Ones(width);
  // With the enable bit clear no configuration cycle takes place, so nothing is logged or counted.
  if ((address_ & pci::ConfigAddress::kEnable) == 0) return Ones(width);
  const unsigned lane = offset & 3;
  // Bytes of an access that run past 0xCFF are not part of the cycle.
  const unsigned cycleWidth = std::min(width, 4 - lane);
  const Target target = Decode(lane);
  PciFunction *function;
  const PciCycle outcome = Route(target, &function);
  const uint32_t value = outcome == PciCycle::Delivered ? function->BusRead(target.offset, cycleWidth) : Ones(cycleWidth);
  log_.push_back({target.bus, target.device, target.function, target.offset, cycleWidth, false, value, outcome});
  // Bytes cut off by the clamp read as ones. A dword read at offset 6 covers lanes 2 and 3 only,
  // so the upper half of the result is 0xFFFF.
  return value | (Ones(width) & ~Ones(cycleWidth));
}

void PciHost::IoWrite(uint16_t offset, unsigned width, uint32_t value) {
  if (offset < 4) {
    // The whole dword is kept, including bits that Decode ignores, and IoRead returns it
    // unchanged. Other writes below offset 4 are dropped.
    if (offset == 0 && width == 4) address_ = value;
    return;
  }
  if ((address_ & pci::ConfigAddress::kEnable) == 0) return;
  const unsigned lane = offset & 3;
  const unsigned cycleWidth = std::min(width, 4 - lane);
  // Drops the bytes that fall outside the cycle, so the function and the log see the same data.
  const uint32_t data = value & Ones(cycleWidth);
  const Target target = Decode(lane);
  PciFunction *function;
  const PciCycle outcome = Route(target, &function);
  if (outcome == PciCycle::Delivered) function->BusWrite(target.offset, cycleWidth, data);
  // Undelivered writes are logged too, with the outcome telling why the data was dropped.
  log_.push_back({target.bus, target.device, target.function, target.offset, cycleWidth, true, data, outcome});
}

}  // namespace sim
