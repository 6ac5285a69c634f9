// The simulated PCI host bridge, driven through its ports as the driver
// drives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <tuple>
#include <vector>

#include "Sim/Machine/Clock.h"
#include "Sim/Machine/Cpu.h"
#include "Sim/Machine/IoBus.h"
#include "Sim/Machine/PciHost.h"

namespace sim {
namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

// CONFIG_ADDRESS written out from its bit layout, independently of the model.
constexpr uint32_t Cf8(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg) {
  return 0x80000000u | (uint32_t{reg & 0xF00u} << 16) | (uint32_t{bus} << 16) | (uint32_t{device} << 11) |
         (uint32_t{function} << 8) | (reg & 0xFCu);
}

class SimPci : public ::testing::Test {
 protected:
  uint32_t In(uint16_t port, unsigned width) { return pci_.IoRead(port - kConfigAddressPort, width); }
  void Out(uint16_t port, unsigned width, uint32_t value) { pci_.IoWrite(port - kConfigAddressPort, width, value); }

  uint32_t Read(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width) {
    Out(kConfigAddressPort, 4, Cf8(bus, device, function, reg));
    return In(kConfigDataPort + (reg & 3), width);
  }
  void Write(uint8_t bus, uint8_t device, uint8_t function, uint16_t reg, unsigned width, uint32_t value) {
    Out(kConfigAddressPort, 4, Cf8(bus, device, function, reg));
    Out(kConfigDataPort + (reg & 3), width, value);
  }

  PciHost pci_;
};

constexpr uint32_t AllOnes(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// --- CONFIG_ADDRESS --------------------------------------------------------

struct NarrowAccess {
  uint16_t port;
  unsigned width;
};
void PrintTo(const NarrowAccess &c, std::ostream *os) { *os << std::hex << "port 0x" << c.port << " width " << c.width; }

class SimPciConfigAddress : public SimPci, public ::testing::WithParamInterface<NarrowAccess> {};

TEST_P(SimPciConfigAddress, LatchesOnlyOnDwordWriteAtCf8) {
  pci_.AddFunction(0, 0, 0).SetIds(0x1111, 0x2222);
  Out(kConfigAddressPort, 4, Cf8(0, 0, 0, 0));

  const NarrowAccess access = GetParam();
  // Every byte differs from the latched address, so a partial latch shows.
  const uint32_t other = Cf8(1, 3, 0, 0x140);
  ASSERT_EQ(other, 0x81011840u);
  Out(access.port, access.width, other >> (8 * (access.port - kConfigAddressPort)));

  EXPECT_EQ(In(kConfigAddressPort, 4), Cf8(0, 0, 0, 0));
  EXPECT_EQ(In(access.port, access.width), AllOnes(access.width));
  EXPECT_EQ(In(kConfigDataPort, 4), 0x22221111u);
}

INSTANTIATE_TEST_SUITE_P(SimPciNarrowOrOffset, SimPciConfigAddress,
                         ::testing::Values(NarrowAccess{0xCF8, 1}, NarrowAccess{0xCF8, 2}, NarrowAccess{0xCF9, 1},
                                           NarrowAccess{0xCFA, 2}, NarrowAccess{0xCFB, 1}));

TEST(SimPciIoBus, AnswersAtItsPortsWhenClaimed) {
  Clock clock;
  IoBus bus(clock);
  PciHost pci;
  pci.AddFunction(0, 2, 0).SetIds(0x1234, 0x5678);
  bus.Claim(PciHost::kFirstPort, PciHost::kPortCount, &pci, "pci");

  bus.Write(0xCF8, 4, Cf8(0, 2, 0, 0x00));
  EXPECT_EQ(bus.Read(0xCF8, 4), Cf8(0, 2, 0, 0x00));
  EXPECT_EQ(bus.Read(0xCFE, 2), 0x5678u);
  EXPECT_EQ(bus.Read(0xCFC, 4), 0x56781234u);
  EXPECT_EQ(bus.AccessesByDevice().at("pci"), 4u);
  EXPECT_EQ(bus.UnclaimedAccesses(), 0u);
}

TEST_F(SimPci, DwordWriteAtCf8ReadsBackAsWritten) {
  Out(kConfigAddressPort, 4, 0x8ABCDEF3u);
  EXPECT_EQ(In(kConfigAddressPort, 4), 0x8ABCDEF3u);
  EXPECT_EQ(pci_.LatchedAddress(), 0x8ABCDEF3u);
}

TEST_F(SimPci, DataPortAnswersOnlyWithEnableBitSet) {
  PciFunction &f = pci_.AddFunction(0, 2, 0).SetIds(0x1234, 0x5678);
  f.SetWritableMask32(0x40, 0xFFFFFFFF).SetConfig32(0x40, 0xA5A5A5A5);
  Out(kConfigAddressPort, 4, Cf8(0, 2, 0, 0x40) & ~0x80000000u);

  for (unsigned width : {1u, 2u, 4u}) {
    EXPECT_EQ(In(kConfigDataPort, width), AllOnes(width)) << "width " << width;
    Out(kConfigDataPort, width, 0);
  }
  EXPECT_EQ(f.Config32(0x40), 0xA5A5A5A5u);
  EXPECT_EQ(f.ConfigReads() + f.ConfigWrites(), 0u);
  EXPECT_TRUE(pci_.ConfigLog().empty());

  Out(kConfigAddressPort, 4, Cf8(0, 2, 0, 0x40));
  EXPECT_EQ(In(kConfigDataPort, 4), 0xA5A5A5A5u);
}

// --- CONFIG_DATA byte lanes ------------------------------------------------

struct LaneCase {
  uint16_t port;
  unsigned width;
  uint32_t read;          // from 0x44332211
  uint32_t afterWriteOf;  // register after writing 0xDDCCBBAA cut to this width
};
void PrintTo(const LaneCase &c, std::ostream *os) { *os << std::hex << "port 0x" << c.port << " width " << c.width; }

class SimPciByteLane : public SimPci, public ::testing::WithParamInterface<LaneCase> {
 protected:
  PciFunction &f_ = pci_.AddFunction(0, 4, 1).SetWritableMask32(0x40, 0xFFFFFFFF).SetConfig32(0x40, 0x44332211);
};

TEST_P(SimPciByteLane, LaneIsPortLowBits) {
  const LaneCase c = GetParam();
  Out(kConfigAddressPort, 4, Cf8(0, 4, 1, 0x40));
  EXPECT_EQ(In(c.port, c.width), c.read);
  Out(c.port, c.width, 0xDDCCBBAAu & AllOnes(c.width));
  EXPECT_EQ(f_.Config32(0x40), c.afterWriteOf);
}

INSTANTIATE_TEST_SUITE_P(
    SimPciPorts, SimPciByteLane,
    ::testing::Values(LaneCase{0xCFC, 1, 0x11, 0x443322AA}, LaneCase{0xCFD, 1, 0x22, 0x4433AA11},
                      LaneCase{0xCFE, 1, 0x33, 0x44AA2211}, LaneCase{0xCFF, 1, 0x44, 0xAA332211},
                      LaneCase{0xCFC, 2, 0x2211, 0x4433BBAA}, LaneCase{0xCFD, 2, 0x3322, 0x44BBAA11},
                      LaneCase{0xCFE, 2, 0x4433, 0xBBAA2211}, LaneCase{0xCFC, 4, 0x44332211, 0xDDCCBBAA},
                      // The part of an access beyond 0xCFF is not in the cycle.
                      LaneCase{0xCFF, 2, 0xFF44, 0xAA332211}, LaneCase{0xCFE, 4, 0xFFFF4433, 0xBBAA2211}));

TEST_F(SimPci, Cf8LowTwoBitsDoNotSelectTheLane) {
  pci_.AddFunction(0, 4, 0).SetConfig32(0x40, 0x44332211);
  Out(kConfigAddressPort, 4, Cf8(0, 4, 0, 0x40) | 0x3);
  EXPECT_EQ(In(0xCFC, 1), 0x11u);
  EXPECT_EQ(In(0xCFD, 2), 0x3322u);
}

// --- Absent functions ------------------------------------------------------

struct AbsentCase {
  const char *what;
  uint8_t bus, device, function;
};
void PrintTo(const AbsentCase &c, std::ostream *os) { *os << c.what; }

class SimPciAbsent : public SimPci, public ::testing::WithParamInterface<AbsentCase> {
 protected:
  void SetUp() override {
    pci_.AddFunction(0, 0, 0).SetIds(0x1234, 0x0001).SetWritableMask32(0x40, 0xFFFFFFFF);
    pci_.AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1).SetWritableMask32(0x40, 0xFFFFFFFF);
    pci_.AddFunction(1, 0, 0).SetIds(0x1234, 0x0002).SetWritableMask32(0x40, 0xFFFFFFFF);
  }
};

TEST_P(SimPciAbsent, ReadsAllOnesAndDropsWrites) {
  const AbsentCase c = GetParam();
  for (unsigned width : {1u, 2u, 4u}) {
    EXPECT_EQ(Read(c.bus, c.device, c.function, 0x00, width), AllOnes(width)) << c.what << " width " << width;
    Write(c.bus, c.device, c.function, 0x40, width, 0);
  }
  for (auto [bus, device, function] : {std::tuple{0, 0, 0}, std::tuple{0, 1, 0}, std::tuple{1, 0, 0}}) {
    const PciFunction *present = pci_.Find(bus, device, function);
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(present->ConfigWrites(), 0u) << c.what;
  }
  ASSERT_FALSE(pci_.ConfigLog().empty());
  for (const PciConfigAccess &a : pci_.ConfigLog()) EXPECT_EQ(a.outcome, PciCycle::NoFunction) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    SimPciAddresses, SimPciAbsent,
    ::testing::Values(AbsentCase{"device missing on bus 0", 0, 5, 0}, AbsentCase{"function missing", 0, 0, 1},
                      AbsentCase{"device missing behind bridge", 1, 1, 0},
                      AbsentCase{"bus 2 routed by nobody", 2, 0, 0},
                      AbsentCase{"function missing behind bridge", 1, 0, 1},
                      AbsentCase{"last slot", 255, 31, 7}));

// --- BARs ------------------------------------------------------------------

struct BarCase {
  const char *what;
  PciBar bar;
  uint32_t powerOn;     // low dword as read at power-on
  uint32_t sized;       // low dword after writing all ones
  uint32_t sizedUpper;  // next dword after writing all ones (64-bit only)
};
void PrintTo(const BarCase &c, std::ostream *os) { *os << c.what; }

class SimPciBar : public SimPci, public ::testing::WithParamInterface<BarCase> {};

TEST_P(SimPciBar, KeepsTypeBitsAndReadsBackSizeMask) {
  const BarCase c = GetParam();
  const bool wide = c.bar.space == PciBar::Space::Memory64;
  PciFunction &f = pci_.AddFunction(0, 3, 0).SetBar(1, c.bar);
  const uint16_t bar = pci::Reg::kBar0 + 4;

  EXPECT_EQ(Read(0, 3, 0, bar, 4), c.powerOn) << c.what;
  Write(0, 3, 0, bar, 4, 0xFFFFFFFF);
  if (wide) Write(0, 3, 0, bar + 4, 4, 0xFFFFFFFF);
  EXPECT_EQ(Read(0, 3, 0, bar, 4), c.sized) << c.what;
  if (wide) {
    EXPECT_EQ(Read(0, 3, 0, bar + 4, 4), c.sizedUpper) << c.what;
  }

  // Clearing the address keeps the type; writing it back restores the BAR.
  Write(0, 3, 0, bar, 4, 0);
  const uint32_t typeMask = c.bar.space == PciBar::Space::Io ? pci::Bar::kIoTypeMask : pci::Bar::kMemoryTypeMask;
  EXPECT_EQ(Read(0, 3, 0, bar, 4), c.powerOn & typeMask) << c.what;
  Write(0, 3, 0, bar, 4, static_cast<uint32_t>(c.bar.base));
  if (wide) Write(0, 3, 0, bar + 4, 4, static_cast<uint32_t>(c.bar.base >> 32));
  EXPECT_EQ(f.Config32(bar), c.powerOn) << c.what;
  if (wide) {
    EXPECT_EQ(f.Config32(bar + 4), static_cast<uint32_t>(c.bar.base >> 32)) << c.what;
  }
  // Neighbouring BARs are not implemented: they size to zero.
  Write(0, 3, 0, pci::Reg::kBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(Read(0, 3, 0, pci::Reg::kBar0, 4), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    SimPciBarKinds, SimPciBar,
    ::testing::Values(BarCase{"io 8 bytes", PciBar::Io(0xE000, 8), 0x0000E001, 0xFFFFFFF9, 0},
                      BarCase{"io 256 bytes", PciBar::Io(0x1000, 256), 0x00001001, 0xFFFFFF01, 0},
                      BarCase{"mem32 4 KiB", PciBar::Memory32(0xFEB01000, 0x1000), 0xFEB01000, 0xFFFFF000, 0},
                      BarCase{"mem32 256 MiB prefetchable", PciBar::Memory32(0xE0000000, 0x10000000, true),
                              0xE0000008, 0xF0000008, 0},
                      BarCase{"mem64 1 MiB", PciBar::Memory64(0x0000000812300000, 0x100000), 0x12300004, 0xFFF00004,
                              0xFFFFFFFF},
                      BarCase{"mem64 8 GiB prefetchable", PciBar::Memory64(0x0000004000000000, 0x200000000, true),
                              0x0000000C, 0x0000000C, 0xFFFFFFFE}));

TEST(SimPciBarSetup, RejectsBarsNoDeviceCouldHave) {
  PciHost pci;
  PciFunction &endpoint = pci.AddFunction(0, 0, 0);
  PciFunction &bridge = pci.AddBridge(0, 1, 0);
  EXPECT_THROW(endpoint.SetBar(0, PciBar::Io(0xE000, 12)), std::invalid_argument);         // not a power of two
  EXPECT_THROW(endpoint.SetBar(0, PciBar::Memory32(0xFEB00800, 0x1000)), std::invalid_argument);  // misaligned
  EXPECT_THROW(endpoint.SetBar(5, PciBar::Memory64(0, 0x1000)), std::invalid_argument);    // no slot for upper half
  EXPECT_THROW(bridge.SetBar(2, PciBar::Memory32(0, 0x1000)), std::invalid_argument);      // bridges have two
  EXPECT_NO_THROW(bridge.SetBar(0, PciBar::Memory64(0, 0x1000)));
}

// --- Read-only bits --------------------------------------------------------

struct WriteCase {
  const char *what;
  uint8_t device;  // 0 endpoint, 1 bridge with 16-bit I/O, 2 bridge with 32-bit I/O
  uint16_t reg;
  unsigned width;
  uint32_t written;
  uint32_t expected;
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.what; }

class SimPciReadOnly : public SimPci, public ::testing::WithParamInterface<WriteCase> {
 protected:
  void SetUp() override {
    pci_.AddFunction(0, 0, 0)
        .SetIds(0x1234, 0x5678)
        .SetConfig16(pci::Reg::kStatus, 0x0010)
        .SetPmCap(0x40, pci::PmControlStatus::kD3)
        .SetConfig8(0x60, 0x5A)
        .SetWritableMask8(0x60, 0x0F);
    pci_.AddBridge(0, 1, 0).SetIds(0x1234, 0x0101).SetBusNumbers(0, 1, 1).SetIoWindow(0x2000, 0x2FFF, false);
    pci_.AddBridge(0, 2, 0).SetBusNumbers(0, 2, 2).SetIoWindow(0x12000, 0x12FFF, true).SetMemoryWindow(0xFE000000, 0xFE0FFFFF);
  }
};

TEST_P(SimPciReadOnly, WriteChangesOnlyWritableBits) {
  const WriteCase c = GetParam();
  Write(0, c.device, 0, c.reg, c.width, c.written);
  EXPECT_EQ(Read(0, c.device, 0, c.reg, c.width), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    SimPciRegisters, SimPciReadOnly,
    ::testing::Values(WriteCase{"vendor and device id", 0, pci::Reg::kVendorId, 4, 0, 0x56781234},
                      WriteCase{"header type", 0, pci::Reg::kHeaderType, 1, 0x81, 0x00},
                      WriteCase{"bridge header type", 1, pci::Reg::kHeaderType, 1, 0x00, 0x01},
                      WriteCase{"command enables only", 0, pci::Reg::kCommand, 2, 0xFFFF, 0x0007},
                      WriteCase{"command dword keeps status", 0, pci::Reg::kCommand, 4, 0xFFFFFFFF, 0x00100007},
                      WriteCase{"capability pointer", 0, pci::Reg::kCapabilitiesPointer, 1, 0x00, 0x40},
                      WriteCase{"power state to D0", 0, 0x44, 2, 0x0000, 0x0000},
                      WriteCase{"power state bits only", 0, 0x44, 2, 0xFFFC, 0x0000},
                      WriteCase{"mask set by the test", 0, 0x60, 1, 0xA3, 0x53},
                      WriteCase{"bus numbers", 1, pci::Reg::kPrimaryBus, 4, 0x00070503, 0x00070503},
                      WriteCase{"16-bit I/O base keeps type", 1, pci::Reg::kIoBase, 2, 0xFFFF, 0xF0F0},
                      WriteCase{"16-bit I/O has no upper half", 1, pci::Reg::kIoBaseUpper16, 4, 0xFFFFFFFF, 0},
                      WriteCase{"32-bit I/O base keeps type", 2, pci::Reg::kIoBase, 2, 0x0000, 0x0101},
                      WriteCase{"32-bit I/O upper half", 2, pci::Reg::kIoBaseUpper16, 4, 0x00020003, 0x00020003},
                      WriteCase{"memory window granule", 2, pci::Reg::kMemoryBase, 4, 0xFFFFFFFF, 0xFFF0FFF0}));

TEST_F(SimPci, PmCapabilityIsLinkedAndReportsPowerState) {
  PciFunction &f = pci_.AddFunction(0, 0, 0).SetConfig8(pci::Reg::kCapabilitiesPointer, 0x50).SetPmCap(0x48, 3);
  EXPECT_EQ(f.Config16(pci::Reg::kStatus) & pci::Status::kCapabilitiesList, pci::Status::kCapabilitiesList);
  EXPECT_EQ(Read(0, 0, 0, pci::Reg::kCapabilitiesPointer, 1), 0x48u);
  EXPECT_EQ(Read(0, 0, 0, 0x48, 2), 0x5001u);  // PM capability, next at the older head
  EXPECT_EQ(Read(0, 0, 0, 0x4C, 2) & 3, 3u);
  Write(0, 0, 0, 0x4C, 2, 0);
  EXPECT_EQ(f.Config16(0x4C) & 3, 0u);
}

TEST(SimPciBridgeSetup, BridgeSettersRejectEndpointsAndBadWindows) {
  PciHost pci;
  PciFunction &endpoint = pci.AddFunction(0, 0, 0);
  PciFunction &bridge = pci.AddBridge(0, 1, 0);
  EXPECT_THROW(endpoint.SetBusNumbers(0, 1, 1), std::logic_error);
  EXPECT_THROW(bridge.SetIoWindow(0x2800, 0x2FFF, false), std::invalid_argument);
  EXPECT_THROW(bridge.SetIoWindow(0x10000, 0x10FFF, false), std::invalid_argument);
  EXPECT_THROW(bridge.SetMemoryWindow(0xFE000000, 0xFE0FFFFE), std::invalid_argument);
  // A closed window (base above limit) is how firmware leaves one unused.
  bridge.SetMemoryWindow(0xFFF00000, 0x000FFFFF);
  EXPECT_EQ(bridge.Config32(pci::Reg::kMemoryBase), 0x0000FFF0u);
}

// --- Routing through bridges -----------------------------------------------

class SimPciRouting : public SimPci {
 protected:
  // bus 0 --[0:1.0]-- bus 1 --[1:0.0]-- bus 2 (device 0: leaf)
  //                  bus 1 device 3: uart
  void SetUp() override {
    pci_.AddBridge(0, 1, 0).SetIds(0x1234, 0xB001).SetBusNumbers(0, 1, 2);
    pci_.AddBridge(1, 0, 0).SetIds(0x1234, 0xB002).SetBusNumbers(1, 2, 2);
    pci_.AddFunction(1, 3, 0).SetIds(0x1234, 0x0A17);
    pci_.AddFunction(2, 0, 0).SetIds(0x1234, 0x1EAF);
  }
  uint16_t DeviceId(uint8_t bus, uint8_t device) { return static_cast<uint16_t>(Read(bus, device, 0, 0x02, 2)); }
};

TEST_F(SimPciRouting, ReachesFunctionsOnlyThroughBridgeBusNumbers) {
  // The bridges' Command registers are zero: config forwarding ignores them.
  ASSERT_EQ(pci_.Find(0, 1, 0)->Config16(pci::Reg::kCommand), 0u);
  EXPECT_EQ(DeviceId(0, 1), 0xB001);
  EXPECT_EQ(DeviceId(1, 0), 0xB002);
  EXPECT_EQ(DeviceId(1, 3), 0x0A17);
  EXPECT_EQ(DeviceId(2, 0), 0x1EAF);
  EXPECT_EQ(DeviceId(0, 3), 0xFFFF);  // the UART is not on bus 0
  EXPECT_EQ(DeviceId(2, 3), 0xFFFF);
  EXPECT_EQ(DeviceId(3, 0), 0xFFFF);

  // Narrowing the upper bridge's subordinate cuts bus 2 off.
  Write(0, 1, 0, pci::Reg::kSubordinateBus, 1, 1);
  EXPECT_EQ(DeviceId(2, 0), 0xFFFF);
  EXPECT_EQ(DeviceId(1, 3), 0x0A17);
}

TEST_F(SimPciRouting, ChildrenFollowSecondaryBusNumber) {
  // Renumber the upper bridge to buses 5..6, the lower one to 6..6.
  Write(0, 1, 0, pci::Reg::kPrimaryBus, 4, 0x00060500);
  EXPECT_EQ(DeviceId(1, 3), 0xFFFF);
  EXPECT_EQ(DeviceId(5, 3), 0x0A17);
  EXPECT_EQ(DeviceId(5, 0), 0xB002);
  // The lower bridge still says bus 2, which the upper one no longer routes.
  EXPECT_EQ(DeviceId(2, 0), 0xFFFF);
  EXPECT_EQ(DeviceId(6, 0), 0xFFFF);
  Write(5, 0, 0, pci::Reg::kPrimaryBus, 4, 0x00060605);
  EXPECT_EQ(DeviceId(6, 0), 0x1EAF);
  EXPECT_EQ(pci_.Find(6, 0, 0)->Parent(), pci_.Find(5, 0, 0));
}

TEST_F(SimPciRouting, SecondaryBusZeroForwardsNothing) {
  // Bus numbers at their reset value: the bridge claims no bus.
  Write(0, 1, 0, pci::Reg::kPrimaryBus, 4, 0);
  for (uint8_t bus : {1, 2}) EXPECT_EQ(DeviceId(bus, 0), 0xFFFF) << "bus " << int{bus};
  EXPECT_EQ(DeviceId(0, 1), 0xB001);
}

// I/O to a BAR: the function's and every upstream bridge's I/O decode, the
// BAR's range and each bridge's window all decide. QEMU's pci-uart machine
// is laid out so: bridge 00:05.0 with window 0x3000-0x3FFF, UART 01:01.0 at
// 0x3000, and its driver reaches the UART only once both decode.
TEST_F(SimPci, IoReachesABarOnlyThroughDecodingBridgesWindows) {
  PciFunction &bridge = pci_.AddBridge(0, 5, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0x3000, 0x3FFF, false);
  PciFunction &uart = pci_.AddFunction(1, 1, 0).SetBar(0, PciBar::Io(0x3000, 8)).SetBar(1, PciBar::Memory32(0, 16));
  auto reaches = [&](unsigned bar, uint32_t port) { return uart.ReachesIo(bar, port); };
  EXPECT_FALSE(reaches(0, 0x3002));  // neither decodes
  Write(1, 1, 0, pci::Reg::kCommand, 2, pci::Command::kIoSpace);
  EXPECT_FALSE(reaches(0, 0x3002));  // the bridge does not
  Write(0, 5, 0, pci::Reg::kCommand, 2, pci::Command::kIoSpace);
  EXPECT_TRUE(reaches(0, 0x3000));
  EXPECT_TRUE(reaches(0, 0x3007));
  EXPECT_FALSE(reaches(0, 0x3008));  // past the BAR's 8 bytes
  EXPECT_FALSE(reaches(1, 0x3002));  // a memory BAR decodes no port
  // The BAR moved outside the bridge's window, then the window moved to it.
  Write(1, 1, 0, pci::Reg::kBar0, 4, 0x4000);
  EXPECT_FALSE(reaches(0, 0x4002));
  Write(0, 5, 0, pci::Reg::kIoBase, 2, 0x4040);
  EXPECT_TRUE(reaches(0, 0x4002));
  EXPECT_FALSE(reaches(0, 0x3002));
  EXPECT_EQ(bridge.Config16(pci::Reg::kCommand), pci::Command::kIoSpace);
}

// Out of D0 a function answers configuration cycles only: a UART or a bridge
// on the way in D3 keeps the port from the UART until it is back in D0.
TEST_F(SimPci, IoReachesABarOnlyThroughFunctionsInD0) {
  PciFunction &bridge = pci_.AddBridge(0, 5, 0).SetBusNumbers(0, 1, 1).SetIoWindow(0x3000, 0x3FFF, false);
  bridge.SetPmCap(0x60, pci::PmControlStatus::kD3).SetConfig16(pci::Reg::kCommand, pci::Command::kIoSpace);
  PciFunction &uart = pci_.AddFunction(1, 1, 0).SetBar(0, PciBar::Io(0x3000, 8)).SetPmCap(0x50, 3);
  uart.SetConfig16(pci::Reg::kCommand, pci::Command::kIoSpace);
  EXPECT_FALSE(uart.ReachesIo(0, 0x3002));  // both in D3
  Write(1, 1, 0, 0x54, 2, 0);
  EXPECT_FALSE(uart.ReachesIo(0, 0x3002));  // the bridge still in D3
  Write(0, 5, 0, 0x64, 2, 0);
  EXPECT_TRUE(uart.ReachesIo(0, 0x3002));
  Write(1, 1, 0, 0x54, 2, 2);  // D2
  EXPECT_FALSE(uart.ReachesIo(0, 0x3002));
}

TEST(SimPciTopology, FunctionNeedsABridgeRoutingItsBus) {
  PciHost pci;
  EXPECT_THROW(pci.AddFunction(1, 0, 0), std::logic_error);
  pci.AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1);
  EXPECT_NO_THROW(pci.AddFunction(1, 0, 0));
  EXPECT_THROW(pci.AddFunction(1, 0, 0), std::logic_error);
  // Same device and function on another bus is another slot.
  EXPECT_NO_THROW(pci.AddFunction(0, 0, 0));
}

// --- Extended configuration access -----------------------------------------

struct NodeCase {
  uint8_t apicId;
  unsigned node;
};
void PrintTo(const NodeCase &c, std::ostream *os) { *os << std::hex << "APIC ID 0x" << unsigned{c.apicId} << " node " << c.node; }

class SimPciExtended : public ::testing::TestWithParam<NodeCase> {
 protected:
  SimPciExtended() : cpu_(clock_), pci_(cpu_) {
    for (unsigned node = 0; node < pci::Node::kCount; ++node) pci_.AddNodeAccessControl(node);
    pci_.AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1);
    pci_.AddFunction(1, 0, 0).SetConfig32(0x100, 0x00010001).SetWritableMask32(0x104, 0xFFFFFFFF);
  }
  uint32_t In32() { return pci_.IoRead(4, 4); }
  void Out32(uint16_t port, uint32_t value) { pci_.IoWrite(port - kConfigAddressPort, 4, value); }
  void SetNodeAccess(unsigned node, bool on) {
    Out32(kConfigAddressPort, Cf8(0, pci::Node::kDeviceBase + node, pci::Node::kFunction, pci::Reg::kNodeAccessControl));
    Out32(kConfigDataPort, on ? 1 : 0);
  }

  Clock clock_;
  Cpu cpu_;
  PciHost pci_;
};

TEST_P(SimPciExtended, GatedByCallingNodesAccessControl) {
  const NodeCase c = GetParam();
  cpu_.SetApicId(c.apicId);
  PciFunction &target = *pci_.Find(1, 0, 0);
  // Bits 27:24 carry register bits 11:8.
  ASSERT_EQ(Cf8(1, 0, 0, 0x104), 0x81010004u);

  for (unsigned node = 0; node < pci::Node::kCount; ++node) SetNodeAccess(node, node != c.node);
  Out32(kConfigAddressPort, Cf8(1, 0, 0, 0x100));
  EXPECT_EQ(In32(), 0xFFFFFFFFu) << "other nodes' enables must not open node " << c.node;
  Out32(kConfigAddressPort, Cf8(1, 0, 0, 0x104));
  Out32(kConfigDataPort, 0xCAFE);
  EXPECT_EQ(target.Config32(0x104), 0u);
  EXPECT_EQ(pci_.ConfigLog().back().outcome, PciCycle::ExtendedDisabled);
  // The standard 256 bytes answer regardless.
  Out32(kConfigAddressPort, Cf8(1, 0, 0, 0x00));
  EXPECT_EQ(In32(), 0u);

  for (unsigned node = 0; node < pci::Node::kCount; ++node) SetNodeAccess(node, node == c.node);
  Out32(kConfigAddressPort, Cf8(1, 0, 0, 0x100));
  EXPECT_EQ(In32(), 0x00010001u);
  Out32(kConfigAddressPort, Cf8(1, 0, 0, 0x104));
  Out32(kConfigDataPort, 0xCAFE);
  EXPECT_EQ(target.Config32(0x104), 0xCAFEu);
  EXPECT_EQ(PciHost::NodeOfApicId(c.apicId), c.node);
}

INSTANTIATE_TEST_SUITE_P(SimPciApicIds, SimPciExtended,
                         ::testing::Values(NodeCase{0x00, 0}, NodeCase{0x50, 5}, NodeCase{0x70, 7}, NodeCase{0x8F, 0},
                                           NodeCase{0x23, 2}, NodeCase{0x40, 4}));

TEST(SimPciExtendedAccess, NoNodeFunctionMeansNoExtendedAccess) {
  PciHost pci;
  pci.AddFunction(0, 0, 0).SetConfig32(0x100, 0x00010001).SetConfig32(0xFFC, 0xAB000000);
  pci.IoWrite(0, 4, Cf8(0, 0, 0, 0x100));
  EXPECT_EQ(pci.IoRead(4, 4), 0xFFFFFFFFu);
  // A node function elsewhere does not stand in for node 0's.
  pci.AddNodeAccessControl(1, /*extendedEnabled*/ true);
  EXPECT_EQ(pci.IoRead(4, 4), 0xFFFFFFFFu);
  pci.AddNodeAccessControl(0, /*extendedEnabled*/ true);
  EXPECT_EQ(pci.IoRead(4, 4), 0x00010001u);
  pci.IoWrite(0, 4, Cf8(0, 0, 0, 0xFFC));
  EXPECT_EQ(pci.IoRead(7, 1), 0xABu) << "last byte of the 4 KiB space";
}

// --- Access log and counts -------------------------------------------------

TEST_F(SimPci, LogsEveryCycleInOrderAcrossFunctions) {
  PciFunction &bridge = pci_.AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1);
  PciFunction &uart = pci_.AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0xE000, 8));

  Write(1, 0, 0, pci::Reg::kBar0, 4, 0xE000);
  Write(0, 1, 0, pci::Reg::kCommand, 2, pci::Command::kIoSpace);
  Write(1, 0, 0, pci::Reg::kCommand, 1, pci::Command::kIoSpace);
  EXPECT_EQ(Read(1, 0, 0, pci::Reg::kCommand + 1, 1), 0u);
  Read(1, 1, 0, 0x00, 2);

  const std::vector<PciConfigAccess> &log = pci_.ConfigLog();
  ASSERT_EQ(log.size(), 5u);
  auto expect = [&](size_t i, uint8_t bus, uint8_t device, uint16_t offset, unsigned width, bool write, uint32_t value,
                    PciCycle outcome) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].bus, bus);
    EXPECT_EQ(log[i].device, device);
    EXPECT_EQ(log[i].function, 0);
    EXPECT_EQ(log[i].offset, offset);
    EXPECT_EQ(log[i].width, width);
    EXPECT_EQ(log[i].write, write);
    EXPECT_EQ(log[i].value, value);
    EXPECT_EQ(log[i].outcome, outcome);
  };
  expect(0, 1, 0, 0x10, 4, true, 0xE000, PciCycle::Delivered);
  expect(1, 0, 1, 0x04, 2, true, 0x0001, PciCycle::Delivered);
  expect(2, 1, 0, 0x04, 1, true, 0x01, PciCycle::Delivered);
  expect(3, 1, 0, 0x05, 1, false, 0x00, PciCycle::Delivered);
  expect(4, 1, 1, 0x00, 2, false, 0xFFFF, PciCycle::NoFunction);

  EXPECT_EQ(uart.ConfigWrites(), 2u);
  EXPECT_EQ(uart.ConfigReads(), 1u);
  EXPECT_EQ(bridge.ConfigWrites(), 1u);
  EXPECT_EQ(bridge.ConfigReads(), 0u);
  pci_.ClearConfigLog();
  EXPECT_TRUE(pci_.ConfigLog().empty());
}

TEST_F(SimPci, ResetRestoresPowerOnRegistersAndClearsAddress) {
  PciFunction &bridge = pci_.AddBridge(0, 1, 0).SetBusNumbers(0, 1, 1);
  PciFunction &uart = pci_.AddFunction(1, 0, 0).SetBar(0, PciBar::Io(0xE000, 8)).SetPmCap(0x40, 3);
  Write(0, 1, 0, pci::Reg::kSecondaryBus, 2, 0x0404);
  Write(4, 0, 0, pci::Reg::kBar0, 4, 0xFFFFFFFF);
  Write(4, 0, 0, 0x44, 2, 0);
  ASSERT_EQ(uart.Config32(pci::Reg::kBar0), 0xFFFFFFF9u);

  pci_.Reset();
  EXPECT_EQ(pci_.LatchedAddress(), 0u);
  EXPECT_EQ(In(kConfigDataPort, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bridge.Config8(pci::Reg::kSecondaryBus), 1u);
  EXPECT_EQ(Read(1, 0, 0, pci::Reg::kBar0, 4), 0xE001u);
  EXPECT_EQ(Read(1, 0, 0, 0x44, 2) & 3, 3u);
}

}  // namespace
}  // namespace sim
