// The simulated machine's device models, in the behaviour the driver relies
// on: all-ones reads where nothing decodes, UART transmit timing on the
// virtual clock, register banking, Super I/O decode gating, CMOS indexing,
// and the host side of the seam.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Arch.h"
#include "Sim/Machine/Machine.h"

namespace {

using namespace sim;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
constexpr uint64_t kNsPerSecond = 1'000'000'000;

// Time for `bytes` 8N1 bytes back to back at 115200 / divisor baud, rounded
// up to the first whole nanosecond after the last stop bit.
uint64_t WireTimeNs(unsigned bytes, uint64_t divisor) {
  return (bytes * 10 * divisor * kNsPerSecond + 115199) / 115200;
}

uint8_t In(Machine &machine, uint16_t port) { return static_cast<uint8_t>(machine.GetIoBus().Read(port, 1)); }

void Out(Machine &machine, uint16_t port, uint8_t value) { machine.GetIoBus().Write(port, 1, value); }

uint8_t Lsr(Machine &machine, uint16_t base = kCom1) { return In(machine, base + uart::kLsr); }

void SetDivisor(Machine &machine, uint16_t divisor, uint16_t base = kCom1) {
  Out(machine, base + uart::kLcr, uart::Lcr::kDivisorLatchAccess | 0x03);
  Out(machine, base + uart::kRbrThr, static_cast<uint8_t>(divisor));
  Out(machine, base + uart::kIer, static_cast<uint8_t>(divisor >> 8));
  Out(machine, base + uart::kLcr, 0x03);
}

class FakeIoDevice : public IoDevice {
 public:
  uint32_t IoRead(uint16_t offset, unsigned width) override {
    reads.emplace_back(offset, width);
    return readValue;
  }
  void IoWrite(uint16_t offset, unsigned width, uint32_t value) override {
    writes.emplace_back(offset, width, value);
  }
  bool Decodes(uint16_t /*offset*/) const override { return decodes; }

  uint32_t readValue = 0;
  bool decodes = true;
  std::vector<std::pair<uint16_t, unsigned>> reads;
  std::vector<std::tuple<uint16_t, unsigned, uint32_t>> writes;
};

// --- Buses ------------------------------------------------------------------

TEST(SimIoBus, UnclaimedOrNotDecodingReadsAllOnesAndIsCounted) {
  struct Case {
    unsigned width;
    uint32_t allOnes;
  };
  for (const Case &c : {Case{1, 0xFF}, Case{2, 0xFFFF}, Case{4, 0xFFFFFFFF}}) {
    SCOPED_TRACE(c.width);
    Clock clock;
    IoBus bus(clock);
    FakeIoDevice device;
    device.readValue = 0x12345678;
    device.decodes = false;
    bus.Claim(0x100, 8, &device, "fake");

    EXPECT_EQ(bus.Read(0x80, c.width), c.allOnes);
    EXPECT_EQ(bus.Read(0x104, c.width), c.allOnes);
    bus.Write(0x104, c.width, 0);
    EXPECT_EQ(bus.UnclaimedAccesses(), 3u);
    EXPECT_TRUE(device.reads.empty());
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(clock.NowNs(), 3 * bus.AccessCostNs());

    device.decodes = true;
    EXPECT_EQ(bus.Read(0x104, c.width), 0x12345678 & c.allOnes);
    EXPECT_EQ(bus.UnclaimedAccesses(), 3u);
    EXPECT_EQ(bus.AccessesByDevice().at("fake"), 1u);
  }
}

TEST(SimIoBus, LatestDecodingClaimAnswers) {
  Clock clock;
  IoBus bus(clock);
  FakeIoDevice board, card;
  board.readValue = 0xB0;
  card.readValue = 0xCA;
  bus.Claim(0x100, 8, &board, "board");
  bus.Claim(0x104, 2, &card, "card");

  EXPECT_EQ(bus.Read(0x104, 1), 0xCAu);
  EXPECT_EQ(bus.Read(0x106, 1), 0xB0u);
  card.decodes = false;
  EXPECT_EQ(bus.Read(0x105, 1), 0xB0u);

  EXPECT_EQ(card.reads, (std::vector<std::pair<uint16_t, unsigned>>{{0, 1}}));
  EXPECT_EQ(board.reads, (std::vector<std::pair<uint16_t, unsigned>>{{6, 1}, {5, 1}}));
  EXPECT_EQ(bus.AccessesByDevice().at("board"), 2u);
  EXPECT_EQ(bus.AccessesByDevice().at("card"), 1u);
}

TEST(SimIoBus, TraceKeepsOrderStartTimesAndInterruptFlag) {
  MachineConfig config;
  config.accessCostNs = 250;
  config.trace = true;
  config.cmosBytes = {{0x0E, 0x5A}};
  Machine machine(config);
  std::vector<IoAccess> observed;
  machine.GetIoBus().SetObserver([&](const IoAccess &access) { observed.push_back(access); });

  Out(machine, Cmos::kIndexPort, 0x0E);
  machine.GetCpu().SetInterruptsEnabled(false);
  In(machine, Cmos::kDataPort);
  machine.GetClock().Advance(1000);
  machine.GetIoBus().Read(0x1000, 2);

  const auto fields = [](const IoAccess &a) {
    return std::make_tuple(a.port, a.width, a.write, a.value, a.timeNs, a.interruptsEnabled);
  };
  const std::vector<std::tuple<uint16_t, unsigned, bool, uint32_t, uint64_t, bool>> expected = {
      {0x70, 1, true, 0x0E, 0, true},
      {0x71, 1, false, 0x5A, 250, false},
      {0x1000, 2, false, 0xFFFF, 1500, false},
  };
  const std::vector<IoAccess> &trace = machine.GetIoBus().Trace();
  ASSERT_EQ(trace.size(), expected.size());
  ASSERT_EQ(observed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields(trace[i]), expected[i]) << "access " << i;
    EXPECT_EQ(fields(observed[i]), expected[i]) << "access " << i;
  }
  EXPECT_EQ(machine.GetClock().NowNs(), 1750u);
}

TEST(SimMmioBus, UartAtStrideFourAnswersOnlyAtItsRegisters) {
  constexpr uint64_t kBase = 0xFE000000;
  MachineConfig config;
  config.uart0.memoryMapped = true;
  config.uart0.mmioBase = kBase;
  config.uart0.stride = 4;
  config.trace = true;
  Machine machine(config);
  MmioBus &mmio = machine.GetMmioBus();

  EXPECT_EQ(mmio.Read8(kBase + 4 * uart::kLsr), 0x60);
  EXPECT_EQ(mmio.Read8(kBase + 4 * uart::kLsr + 1), 0x00);  // upper byte of the 32-bit register
  mmio.Write8(kBase + 4 * uart::kScr, 0xA5);
  EXPECT_EQ(machine.GetUart(0)->Scratch(), 0xA5);
  mmio.Write8(kBase + 4 * uart::kRbrThr, 'x');
  EXPECT_EQ(mmio.Read8(kBase + 4 * uart::kRegisterCount), 0xFF);
  EXPECT_EQ(Lsr(machine), 0xFF);  // not on the I/O bus

  EXPECT_EQ(mmio.AccessesByDevice().at("uart0"), 4u);
  EXPECT_EQ(mmio.UnclaimedAccesses(), 1u);
  EXPECT_EQ(machine.GetIoBus().UnclaimedAccesses(), 1u);
  ASSERT_EQ(mmio.Trace().size(), 5u);
  EXPECT_EQ(mmio.Trace()[3].address, kBase);
  EXPECT_TRUE(mmio.Trace()[3].write);
  EXPECT_EQ(mmio.Trace()[3].value, 'x');
  EXPECT_EQ(mmio.Trace()[3].timeNs, 3 * mmio.AccessCostNs());
  machine.GetClock().Advance(kNsPerSecond);
  EXPECT_EQ(machine.GetUart(0)->WireText(), "x");
}

// --- UART registers ---------------------------------------------------------

TEST(SimUart, PowerOnRegisterValues) {
  Machine machine;
  const struct {
    uint8_t reg;
    uint8_t value;
  } expected[] = {
      {uart::kIer, 0x00}, {uart::kIirFcr, 0x01}, {uart::kLcr, 0x00}, {uart::kMcr, 0x00},
      {uart::kLsr, 0x60}, {uart::kMsr, 0xB0},    {uart::kScr, 0x00},
  };
  for (const auto &e : expected) {
    EXPECT_EQ(In(machine, kCom1 + e.reg), e.value) << "register " << int{e.reg};
  }
  Out(machine, kCom1 + uart::kLcr, uart::Lcr::kDivisorLatchAccess);
  EXPECT_EQ(In(machine, kCom1 + uart::kRbrThr), 0x0C);
  EXPECT_EQ(In(machine, kCom1 + uart::kIer), 0x00);
}

TEST(SimUart, DivisorLatchAccessBanksRegistersZeroAndOne) {
  Machine machine;
  Uart16550 &uart = *machine.GetUart(0);
  Out(machine, kCom1 + uart::kIer, 0xFF);
  SetDivisor(machine, 0x0201);

  EXPECT_EQ(uart.Divisor(), 0x0201);
  EXPECT_EQ(uart.Ier(), 0x0F);  // bits 7:4 do not exist; the DLM write did not reach IER
  EXPECT_EQ(uart.Lcr(), 0x03);
  machine.GetClock().Advance(kNsPerSecond);
  EXPECT_TRUE(uart.WireBytes().empty());  // the DLL write did not transmit

  const std::vector<std::pair<uint8_t, uint8_t>> sequence = {
      {uart::kIer, 0xFF}, {uart::kLcr, 0x83}, {uart::kRbrThr, 0x01}, {uart::kIer, 0x02}, {uart::kLcr, 0x03}};
  EXPECT_EQ(uart.WriteSequence(), sequence);
  std::vector<bool> dlab;
  for (const auto &write : uart.WriteHistory()) dlab.push_back(write.dlab);
  EXPECT_EQ(dlab, (std::vector<bool>{false, false, true, true, true}));
}

TEST(SimUart, IirReportsFifoMode) {
  const struct {
    uint8_t fcr;
    uint8_t iir;
    uint8_t storedFcr;
  } cases[] = {
      {0x00, 0x01, 0x00},  // FIFOs off
      {0x01, 0xC1, 0x01},  // 16-byte FIFO
      {0x21, 0xE1, 0x21},  // 64-byte FIFO
      {0x20, 0x01, 0x20},  // 64-byte bit without the FIFO
      {0x07, 0xC1, 0x01},  // FIFO clear bits clear themselves
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.fcr});
    Machine machine;
    Out(machine, kCom1 + uart::kIirFcr, c.fcr);
    EXPECT_EQ(In(machine, kCom1 + uart::kIirFcr), c.iir);
    EXPECT_EQ(machine.GetUart(0)->Fcr(), c.storedFcr);
  }
}

TEST(SimUart, IirOverrideScriptedAndPersistent) {
  Machine machine;
  Uart16550 &uart = *machine.GetUart(0);
  Out(machine, kCom1 + uart::kIirFcr, 0x01);
  const auto readIir = [&] { return In(machine, kCom1 + uart::kIirFcr); };

  uart.ScriptIirReads({std::nullopt, 0x01});
  EXPECT_EQ(readIir(), 0xC1);
  EXPECT_EQ(readIir(), 0x01);
  EXPECT_EQ(readIir(), 0xC1);
  uart.ForceIir(0x01);
  EXPECT_EQ(readIir(), 0x01);
  EXPECT_EQ(readIir(), 0x01);
  uart.ForceIir(std::nullopt);
  EXPECT_EQ(readIir(), 0xC1);
  EXPECT_EQ(uart.IirReads(), 6u);
}

// A script replaces the value of the next reads of one register only, in
// turn, and the reads keep their side effects.
TEST(SimUart, ScriptedReadsOfAnyRegisterThenTheRealValues) {
  Machine machine;
  Uart16550 &uart = *machine.GetUart(0);
  uart.ScriptReads(uart::kLsr, {0x00, std::nullopt, 0x01});
  uart.ScriptReads(uart::kMsr, {0x00});
  uart.SetModemLines(false, true);  // a CTS delta to clear

  EXPECT_EQ(In(machine, kCom1 + uart::kIirFcr), 0x01);  // another register: real
  EXPECT_EQ(Lsr(machine), 0x00);
  EXPECT_EQ(Lsr(machine), 0x60);
  EXPECT_EQ(uart.ScriptedReadsLeft(uart::kLsr), 1u);
  EXPECT_EQ(Lsr(machine), 0x01);
  EXPECT_EQ(Lsr(machine), 0x60);
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), 0x00);
  // The scripted read cleared the delta as a real one does.
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), uart::Msr::kDsr | uart::Msr::kDcd);

  // A new script replaces what is left of the old one.
  uart.ScriptReads(uart::kLsr, {0x11, 0x22});
  uart.ScriptReads(uart::kLsr, {0x33});
  EXPECT_EQ(Lsr(machine), 0x33);
  EXPECT_EQ(Lsr(machine), 0x60);
}

TEST(SimUart, ModemStatusLinesAndDeltas) {
  Machine machine;
  Uart16550 &uart = *machine.GetUart(0);
  uart.SetModemLines(false, true);
  uart.SetModemLines(false, false);  // deltas add up until MSR is read
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), uart::Msr::kDcd | uart::Msr::kDeltaCts | uart::Msr::kDeltaDsr);
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), uart::Msr::kDcd);
  uart.SetModemLines(false, true);
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), uart::Msr::kDcd | uart::Msr::kDsr | uart::Msr::kDeltaDsr);
  uart.SetModemLines({.cts = true, .dsr = false, .ri = false, .dcd = false});
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr),
            uart::Msr::kCts | uart::Msr::kDeltaCts | uart::Msr::kDeltaDsr | uart::Msr::kDeltaDcd);
}

TEST(SimMachine, ConfigSetsInitialUartState) {
  MachineConfig config;
  config.uart0.lcr = 0x03;
  config.uart0.divisor = 1;
  config.uart0.fcr = 0x21;
  config.uart0.mcr = 0x03;
  config.uart0.ier = 0x02;
  config.uart0.modemLines = {.cts = false, .dsr = true, .ri = false, .dcd = false};
  Machine machine(config);

  EXPECT_EQ(In(machine, kCom1 + uart::kLcr), 0x03);
  EXPECT_EQ(In(machine, kCom1 + uart::kIirFcr), 0xE1);
  EXPECT_EQ(In(machine, kCom1 + uart::kMcr), 0x03);
  EXPECT_EQ(In(machine, kCom1 + uart::kIer), 0x02);
  EXPECT_EQ(In(machine, kCom1 + uart::kMsr), uart::Msr::kDsr);  // power-on lines carry no deltas
  EXPECT_EQ(machine.GetUart(0)->Divisor(), 1);
}

// --- UART transmit timing ----------------------------------------------------

TEST(SimUart, SixteenByteBurstAtDivisorOneEmptiesAfterSixteenByteTimes) {
  Machine machine;
  Uart16550 &uart = *machine.GetUart(0);
  SetDivisor(machine, 1);
  Out(machine, kCom1 + uart::kIirFcr, 0x07);

  const uint64_t t0 = machine.GetClock().NowNs();
  std::vector<uint8_t> sent;
  for (uint8_t i = 0; i < 16; ++i) {
    sent.push_back(static_cast<uint8_t>('a' + i));
    Out(machine, kCom1 + uart::kRbrThr, sent.back());
  }
  EXPECT_EQ(uart.TxOverruns(), 0u);

  std::optional<uint64_t> thre, temt;
  for (int poll = 0; poll < 10000 && !temt; ++poll) {
    const uint64_t now = machine.GetClock().NowNs();
    const uint8_t lsr = Lsr(machine);
    if (!thre && (lsr & uart::Lsr::kTransmitHoldingEmpty)) thre = now;
    if (lsr & uart::Lsr::kTransmitterEmpty) temt = now;
  }
  ASSERT_TRUE(thre && temt);
  const uint64_t cost = machine.GetIoBus().AccessCostNs();
  // THRE when the last byte moves into the shift register, after 15 bytes.
  EXPECT_GE(*thre, t0 + WireTimeNs(15, 1));
  EXPECT_LT(*thre, t0 + WireTimeNs(15, 1) + cost);
  EXPECT_GE(*temt, t0 + WireTimeNs(16, 1));
  EXPECT_LT(*temt, t0 + WireTimeNs(16, 1) + cost);

  EXPECT_EQ(uart.WireBytes(), sent);
  const std::vector<Uart16550::WireByte> &wire = uart.Wire();
  for (unsigned i = 0; i < wire.size(); ++i) {
    EXPECT_EQ(wire[i].stopBitEndNs, t0 + WireTimeNs(i + 1, 1)) << "byte " << i;
  }
  EXPECT_EQ(uart.LastStopBitEndNs(), t0 + WireTimeNs(16, 1));
}

TEST(SimUart, ByteTimeFollowsDivisor) {
  for (const uint16_t divisor : {uint16_t{1}, uint16_t{3}, uint16_t{12}, uint16_t{0}}) {
    SCOPED_TRACE(divisor);
    MachineConfig config;
    config.accessCostNs = 0;
    config.uart0.divisor = divisor;
    config.uart0.lcr = 0x03;
    Machine machine(config);
    Clock &clock = machine.GetClock();
    const uint64_t byteNs = WireTimeNs(1, divisor == 0 ? 0x10000 : divisor);

    Out(machine, kCom1 + uart::kRbrThr, 'U');
    clock.Advance(byteNs - 1);
    EXPECT_EQ(Lsr(machine), uart::Lsr::kTransmitHoldingEmpty);
    EXPECT_TRUE(machine.GetUart(0)->WireBytes().empty());
    clock.Advance(1);
    EXPECT_EQ(Lsr(machine), uart::Lsr::kTransmitHoldingEmpty | uart::Lsr::kTransmitterEmpty);
    EXPECT_EQ(machine.GetUart(0)->LastStopBitEndNs(), byteNs);
  }
}

// A frame is the start bit, the data bits, the parity bit if any and the
// stop bits, as LCR had them when the byte entered the shift register; a
// byte written back to back starts when the previous stop bit ends.
TEST(SimUart, FrameFollowsLineControl) {
  const struct {
    uint8_t lcr;
    unsigned halfBits;
    uart::Parity parity;
  } cases[] = {
      {0x00, 14, uart::Parity::None},   // 5N1: 7 bits
      {0x04, 15, uart::Parity::None},   // 5N1.5
      {0x03, 20, uart::Parity::None},   // 8N1
      {0x1A, 20, uart::Parity::Even},   // 7E1
      {0x0F, 24, uart::Parity::Odd},    // 8O2
      {0x29, 18, uart::Parity::Mark},   // 6M1
      {0x3B, 22, uart::Parity::Space},  // 8S1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.lcr});
    EXPECT_EQ(uart::FrameOf(c.lcr).HalfBits(), c.halfBits);
    EXPECT_EQ(uart::FrameOf(c.lcr).parity, c.parity);
    MachineConfig config;
    config.accessCostNs = 0;
    config.uart0.divisor = 3;
    config.uart0.lcr = c.lcr;
    config.uart0.fcr = uart::Fcr::kFifoEnable;
    Machine machine(config);
    Out(machine, kCom1 + uart::kRbrThr, 'x');
    // A new LCR applies from the next byte into the shift register: 'x' is
    // there already, 'y' waits in the FIFO.
    Out(machine, kCom1 + uart::kRbrThr, 'y');
    Out(machine, kCom1 + uart::kLcr, 0x03);
    machine.GetClock().Advance(kNsPerSecond);
    const std::vector<Uart16550::WireByte> &wire = machine.GetUart(0)->Wire();
    ASSERT_EQ(wire.size(), 2u);
    const uint64_t frameUnits = uint64_t{c.halfBits} * 3 * kNsPerSecond / 2;
    EXPECT_EQ(wire[0].startNs, 0u);
    EXPECT_EQ(wire[0].stopBitEndNs, (frameUnits + 115199) / 115200);
    EXPECT_EQ(wire[0].lcr, c.lcr);
    EXPECT_EQ(wire[0].divisor, 3);
    EXPECT_EQ(wire[1].startNs, wire[0].stopBitEndNs);
    EXPECT_EQ(wire[1].lcr, 0x03);
    EXPECT_EQ(wire[1].stopBitEndNs, (frameUnits + 20 * 3 * kNsPerSecond / 2 + 115199) / 115200);
  }
}

TEST(SimUart, TransmitBufferDepthFollowsFcr) {
  const struct {
    uint8_t fcr;
    unsigned depth;
  } cases[] = {
      {0x00, 1},   // holding register only
      {0x20, 1},   // 64-byte bit alone does nothing
      {0x01, 16},
      {0x21, 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.fcr});
    Machine machine;
    Uart16550 &uart = *machine.GetUart(0);
    Out(machine, kCom1 + uart::kIirFcr, c.fcr);
    EXPECT_EQ(uart.TxFifoCapacity(), c.depth);
    // At the power-on divisor a byte takes over a millisecond: the 80
    // writes finish while the first byte is still in the shift register.
    std::vector<uint8_t> written;
    for (unsigned i = 0; i < 80; ++i) {
      written.push_back(static_cast<uint8_t>(i));
      Out(machine, kCom1 + uart::kRbrThr, written.back());
    }
    EXPECT_EQ(Lsr(machine) & 0x60, 0);
    EXPECT_EQ(uart.TxOverruns(), 80 - 1 - c.depth);
    machine.GetClock().Advance(kNsPerSecond);
    written.resize(1 + c.depth);
    EXPECT_EQ(uart.WireBytes(), written);
    EXPECT_EQ(Lsr(machine), 0x60);
  }
}

TEST(SimUart, FifoClearDropsQueuedBytesButNotTheShiftRegister) {
  const struct {
    const char *what;
    uint8_t fcr;
  } cases[] = {
      {"clear transmit FIFO", 0x05},
      {"FIFO disabled", 0x00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    Out(machine, kCom1 + uart::kIirFcr, 0x01);
    for (const char ch : {'A', 'B', 'C'}) Out(machine, kCom1 + uart::kRbrThr, static_cast<uint8_t>(ch));
    Out(machine, kCom1 + uart::kIirFcr, c.fcr);
    EXPECT_EQ(Lsr(machine), uart::Lsr::kTransmitHoldingEmpty);
    machine.GetClock().Advance(kNsPerSecond);
    EXPECT_EQ(machine.GetUart(0)->WireText(), "A");
  }
}

TEST(SimUart, StuckTransmitterNeverEmptiesUntilReleased) {
  MachineConfig config;
  config.uart0.stuck = true;
  config.uart0.divisor = 1;
  config.uart0.lcr = 0x03;
  Machine machine(config);
  Uart16550 &uart = *machine.GetUart(0);

  Out(machine, kCom1 + uart::kRbrThr, 'A');
  machine.GetClock().Advance(kNsPerSecond);
  EXPECT_EQ(Lsr(machine), 0x00);
  EXPECT_TRUE(uart.WireBytes().empty());

  uart.SetStuck(false);
  const uint64_t released = machine.GetClock().NowNs();
  machine.GetClock().Advance(kNsPerSecond);
  EXPECT_EQ(Lsr(machine), 0x60);
  EXPECT_EQ(uart.WireText(), "A");
  EXPECT_EQ(uart.LastStopBitEndNs(), released + WireTimeNs(1, 1));
}

// --- Super I/O and machine topology ------------------------------------------

TEST(SimSuperIo, UartDecodesOnlyWhileALogicalDeviceIsActiveAtItsBase) {
  const struct {
    const char *what;
    std::vector<SuperIo::LogicalDevice> devices;
    bool com1;
    bool com2;
  } cases[] = {
      {"board default", SuperIoConfig{}.logicalDevices, true, true},
      {"LDN 3 inactive", {{3, kCom1, false, 4}, {2, kCom2, true, 3}}, false, true},
      {"LDN 3 moved to 0x2F8", {{3, kCom2, true, 4}, {2, kCom2, false, 3}}, false, true},
      {"other LDN at 0x3F8", {{5, kCom1, true, 4}}, true, false},
      {"nothing configured", {}, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MachineConfig config;
    config.uart1.present = true;
    config.superIo.present = true;
    config.superIo.logicalDevices = c.devices;
    Machine machine(config);
    EXPECT_EQ(Lsr(machine, kCom1), c.com1 ? 0x60 : 0xFF);
    EXPECT_EQ(Lsr(machine, kCom2), c.com2 ? 0x60 : 0xFF);
    EXPECT_EQ(machine.GetIoBus().UnclaimedAccesses(), unsigned{!c.com1} + unsigned{!c.com2});
  }
}

TEST(SimSuperIo, ActivationThroughConfigurationPorts) {
  MachineConfig config;
  config.superIo.present = true;
  config.superIo.logicalDevices = {};
  Machine machine(config);
  SuperIo &chip = *machine.GetSuperIo();
  const auto configure = [&](uint8_t index, uint8_t value) {
    Out(machine, SuperIo::kIndexPort, index);
    Out(machine, SuperIo::kDataPort, value);
  };

  EXPECT_EQ(Lsr(machine), 0xFF);
  configure(SuperIo::kLogicalDeviceSelect, 3);
  configure(SuperIo::kIoBaseHigh, 0x03);
  configure(SuperIo::kIoBaseLow, 0xF8);
  EXPECT_EQ(Lsr(machine), 0xFF);
  configure(SuperIo::kActivate, 0x01);
  EXPECT_EQ(Lsr(machine), 0x60);

  Out(machine, SuperIo::kIndexPort, SuperIo::kIoBaseLow);
  EXPECT_EQ(In(machine, SuperIo::kIndexPort), SuperIo::kIoBaseLow);
  EXPECT_EQ(In(machine, SuperIo::kDataPort), 0xF8);
  EXPECT_EQ(chip.IoBase(3), kCom1);
  EXPECT_EQ(chip.IoBase(0), 0);  // the writes went to the selected device only

  std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> writes;
  for (const auto &w : chip.Writes()) writes.emplace_back(w.index, w.value, w.ldn);
  EXPECT_EQ(writes, (std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>{
                        {0x07, 3, 0}, {0x60, 0x03, 3}, {0x61, 0xF8, 3}, {0x30, 0x01, 3}}));
}

TEST(SimMachine, WithoutSuperIoUartsDecodeAtLegacyBases) {
  const struct {
    bool present;
    uint8_t lsr;
  } cases[] = {{true, 0x60}, {false, 0xFF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.present);
    MachineConfig config;
    config.uart0.present = c.present;
    config.uart1.present = c.present;
    Machine machine(config);
    EXPECT_EQ(Lsr(machine, kCom1), c.lsr);
    EXPECT_EQ(Lsr(machine, kCom2), c.lsr);
    EXPECT_EQ(In(machine, SuperIo::kIndexPort), 0xFF);
    EXPECT_EQ(In(machine, SuperIo::kDataPort), 0xFF);
    EXPECT_EQ(machine.GetIoBus().UnclaimedAccesses(), c.present ? 2u : 4u);
    EXPECT_EQ(machine.GetUart(0) != nullptr, c.present);
  }
}

TEST(SimMachine, PciSlotClaimsConfigurationPorts) {
  Machine machine;
  auto host = std::make_shared<FakeIoDevice>();
  host->readValue = 0xBEEF;
  machine.SetPci(host);

  machine.GetIoBus().Write(0xCF8, 4, 0x80000000);
  EXPECT_EQ(machine.GetIoBus().Read(0xCFE, 2), 0xBEEFu);
  EXPECT_EQ(machine.GetIoBus().Read(0xCF7, 1), 0xFFu);
  EXPECT_EQ(host->writes, (std::vector<std::tuple<uint16_t, unsigned, uint32_t>>{{0, 4, 0x80000000}}));
  EXPECT_EQ(host->reads, (std::vector<std::pair<uint16_t, unsigned>>{{6, 2}}));
  EXPECT_EQ(machine.GetIoBus().AccessesByDevice().at("pci"), 2u);
}

// --- CMOS, POST port, processor ------------------------------------------------

TEST(SimCmos, NmiMaskBitIsKeptOutOfTheIndex) {
  for (const uint8_t index : {uint8_t{0x10}, uint8_t{0x90}}) {
    SCOPED_TRACE(int{index});
    MachineConfig config;
    config.cmosBytes = {{0x10, 0x42}};
    Machine machine(config);
    Cmos &cmos = machine.GetCmos();
    Out(machine, Cmos::kIndexPort, index);
    EXPECT_EQ(In(machine, Cmos::kDataPort), 0x42);
    EXPECT_EQ(In(machine, Cmos::kIndexPort), 0xFF);
    EXPECT_EQ(cmos.NmiMasked(), (index & 0x80) != 0);
    EXPECT_EQ(cmos.Index(), 0x10);
    Out(machine, Cmos::kDataPort, 0x43);
    EXPECT_EQ(cmos.Byte(0x10), 0x43);
    EXPECT_EQ(cmos.Reads(0x10), 1u);
  }
}

TEST(SimCmos, ReadsAllOnesFaultStillCountsAndStores) {
  MachineConfig config;
  config.cmosBytes = {{0x6F, 0x01}};
  config.cmosReadsAllOnes = true;
  Machine machine(config);
  Out(machine, Cmos::kIndexPort, 0x6F);
  EXPECT_EQ(In(machine, Cmos::kDataPort), 0xFF);
  Out(machine, Cmos::kDataPort, 0x02);
  EXPECT_EQ(machine.GetCmos().Byte(0x6F), 0x02);
  EXPECT_EQ(machine.GetCmos().Reads(0x6F), 1u);
}

TEST(SimDebugPort, RecordsEveryWriteWithWidthAndTime) {
  Machine machine;
  IoBus &io = machine.GetIoBus();
  io.Write(DebugPort::kPort, 1, 0x12);
  io.Write(DebugPort::kPort, 2, 0x3456);
  io.Write(DebugPort::kPort, 4, 0x789ABCDE);
  EXPECT_EQ(io.Read(DebugPort::kPort, 1), 0xFFu);

  std::vector<std::tuple<unsigned, uint32_t, uint64_t>> writes;
  for (const auto &w : machine.GetDebugPort().Writes()) writes.emplace_back(w.width, w.value, w.timeNs);
  EXPECT_EQ(writes, (std::vector<std::tuple<unsigned, uint32_t, uint64_t>>{
                        {1, 0x12, 0}, {2, 0x3456, 1000}, {4, 0x789ABCDE, 2000}}));
}

TEST(SimCpu, CpuidReportsApicIdInLeafOneOnly) {
  Clock clock;
  Cpu cpu(clock);
  cpu.SetApicId(0x5A);
  const struct {
    uint32_t leaf;
    uint32_t eax, ebx, ecx, edx;
  } cases[] = {
      {0, 1, 0, 0, 0},
      {1, 0, 0x5A000000, 0, 0},
      {7, 0, 0, 0, 0},
      {0x80000000, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.leaf);
    uint32_t r[4] = {~0u, ~0u, ~0u, ~0u};
    cpu.Cpuid(c.leaf, &r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r[0], c.eax);
    EXPECT_EQ(r[1], c.ebx);
    EXPECT_EQ(r[2], c.ecx);
    EXPECT_EQ(r[3], c.edx);
  }
}

TEST(SimCpu, DefaultDebuggerReleasesADeadLoopFromAnotherThread) {
  Clock clock;
  Cpu cpu(clock);
  volatile uint64_t variable = 0;
  cpu.DeadLoopEntered(&variable);
  // Well past the default debugger's millisecond, so a slow machine passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (variable == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(variable, 1u);
  EXPECT_EQ(cpu.DeadLoopsEntered(), 1u);
}

// --- The seam -----------------------------------------------------------------

TEST(SimSeam, ForwardsEveryAccessToTheCurrentMachine) {
  MachineConfig config;
  config.apicId = 3;
  config.cmosBytes = {{0x0E, 0x77}};
  config.uart1.present = true;
  config.uart1.memoryMapped = true;
  config.uart1.mmioBase = 0xFE001000;
  config.uart1.stride = 4;
  config.trace = true;
  Machine machine(config);
  {
    CurrentMachine current(machine);
    ASSERT_EQ(Machine::Current(), &machine);

    ArchIoWrite8(Cmos::kIndexPort, 0x8E);
    EXPECT_EQ(ArchIoRead8(Cmos::kDataPort), 0x77);
    EXPECT_EQ(ArchIoRead16(0x1000), 0xFFFF);
    EXPECT_EQ(ArchIoRead32(0x1000), 0xFFFFFFFFu);
    ArchIoWrite16(DebugPort::kPort, 0xABCD);
    ArchIoWrite32(DebugPort::kPort, 0x01020304);

    ArchMmioWrite8(0xFE001000 + 4 * uart::kScr, 0x5C);
    EXPECT_EQ(ArchMmioRead8(0xFE001000 + 4 * uart::kScr), 0x5C);

    UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
    ArchCpuid(1, &eax, &ebx, &ecx, &edx);
    EXPECT_EQ(ebx >> 24, 3u);

    EXPECT_TRUE(ArchGetInterruptState());
    ArchDisableInterrupts();
    EXPECT_FALSE(ArchGetInterruptState());
    ArchIoRead8(Cmos::kDataPort);
    ArchEnableInterrupts();
    EXPECT_TRUE(machine.GetCpu().InterruptsEnabled());

    ArchBreakpoint();
    volatile UINT64 *handed = nullptr;
    machine.GetCpu().SetDebugger([&](volatile uint64_t *variable) {
      handed = variable;
      *variable = 1;
    });
    volatile UINT64 loop = 0;
    ArchDeadLoopEntered(&loop);
    EXPECT_EQ(handed, &loop);
    EXPECT_EQ(loop, 1u);
  }
  EXPECT_EQ(Machine::Current(), nullptr);

  const std::vector<IoAccess> &trace = machine.GetIoBus().Trace();
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(std::make_tuple(trace[0].port, trace[0].width, trace[0].write, trace[0].value),
            std::make_tuple(uint16_t{0x70}, 1u, true, 0x8Eu));
  EXPECT_EQ(std::make_tuple(trace[2].width, trace[3].width, trace[4].width, trace[5].width),
            std::make_tuple(2u, 4u, 2u, 4u));
  EXPECT_FALSE(trace[6].interruptsEnabled);
  EXPECT_TRUE(machine.GetCmos().NmiMasked());
  EXPECT_EQ(machine.GetDebugPort().Writes().back().value, 0x01020304u);
  EXPECT_EQ(machine.GetUart(1)->Scratch(), 0x5C);
  EXPECT_EQ(machine.GetMmioBus().AccessesByDevice().at("uart1"), 2u);
  ASSERT_EQ(machine.GetCpu().BreakpointTimesNs().size(), 1u);
  EXPECT_EQ(machine.GetCpu().BreakpointTimesNs()[0], machine.GetClock().NowNs());
  EXPECT_EQ(machine.GetCpu().DeadLoopsEntered(), 1u);
}

// The timer interrupt is taken only while the interrupt flag is set: raised
// with it clear, it stays pending through anything until sti. The handler
// runs with the flag clear, and the flag is set again after it.
TEST(SimCpu, TimerInterruptWaitsForTheInterruptFlag) {
  Machine machine;
  Cpu &cpu = machine.GetCpu();
  std::vector<bool> flagInHandler;
  cpu.SetTimerInterruptHandler([&] { flagInHandler.push_back(cpu.InterruptsEnabled()); });
  std::vector<bool> writes;
  cpu.SetInterruptFlagObserver([&](bool on) { writes.push_back(on); });

  cpu.SetInterruptsEnabled(false);
  cpu.RaiseTimerInterrupt();
  cpu.InterruptWindow();
  cpu.SetInterruptsEnabled(false);
  EXPECT_TRUE(cpu.TimerInterruptPending());
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 0u);
  EXPECT_TRUE(flagInHandler.empty());

  cpu.SetInterruptsEnabled(true);
  EXPECT_FALSE(cpu.TimerInterruptPending());
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 1u);
  EXPECT_EQ(flagInHandler, std::vector<bool>{false});
  EXPECT_TRUE(cpu.InterruptsEnabled());
  // The program's writes only, not the interrupt's own.
  EXPECT_EQ(writes, (std::vector<bool>{false, false, true}));

  // Raised with the flag set: taken at once; sti with it set already is no
  // window for an interrupt that is not pending.
  cpu.RaiseTimerInterrupt();
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 2u);
  cpu.SetInterruptsEnabled(true);
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 2u);

  // Without a handler it is taken all the same and does nothing.
  cpu.SetTimerInterruptHandler(nullptr);
  cpu.RaiseTimerInterrupt();
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 3u);
  EXPECT_EQ(flagInHandler.size(), 2u);
}

// The deadline is noticed where the clock has moved: after each access
// through the seam, and at sti. With the flag clear it makes the interrupt
// pending, and the seam's sti takes it.
TEST(SimCpu, TimerDeadlineIsNoticedAtSeamAccessesAndTakenWithTheFlagSet) {
  Machine machine;  // 1 µs per access
  Cpu &cpu = machine.GetCpu();
  std::vector<uint64_t> takenAtNs;
  cpu.SetTimerInterruptHandler([&] { takenAtNs.push_back(machine.GetClock().NowNs()); });
  CurrentMachine current(machine);

  cpu.SetTimerDeadlineNs(1500);
  ArchIoRead8(0x80);
  EXPECT_TRUE(takenAtNs.empty());
  machine.GetIoBus().Read(0x80, 1);  // a device model's access, not the driver's: no window
  EXPECT_TRUE(takenAtNs.empty());
  ArchIoWrite8(0x80, 1);
  EXPECT_EQ(takenAtNs, std::vector<uint64_t>{3000});
  EXPECT_EQ(cpu.TimerDeadlineNs(), std::nullopt);  // one-shot

  cpu.SetTimerDeadlineNs(machine.GetClock().NowNs() + 500);
  ArchDisableInterrupts();
  ArchIoRead32(0x80);
  ArchMmioRead8(0xFED00000);
  EXPECT_TRUE(cpu.TimerInterruptPending());
  EXPECT_EQ(takenAtNs.size(), 1u);
  ArchEnableInterrupts();
  EXPECT_EQ(takenAtNs, (std::vector<uint64_t>{3000, 5000}));
  EXPECT_FALSE(cpu.TimerInterruptPending());

  // Reached while the clock is moved by hand: taken at the next window.
  cpu.SetTimerDeadlineNs(machine.GetClock().NowNs() + 10);
  machine.GetClock().Advance(10);
  EXPECT_EQ(takenAtNs.size(), 2u);
  cpu.InterruptWindow();
  EXPECT_EQ(takenAtNs.size(), 3u);
}

TEST(SimSeamDeathTest, AbortsWhenNoMachineIsCurrent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(Machine::Current(), nullptr);
  EXPECT_DEATH(ArchIoRead8(0x80), "ArchIoRead8: no simulated machine is current");
}

}  // namespace
