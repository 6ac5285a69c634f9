// The two UARTs as the console drives them, checked on the simulated wire
// and, where the order is the requirement, on the port-access trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SerialConsole/SerialPort.h"
#include "Sim/Testbed.h"

namespace {

using sim::Machine;
using sim::MachineConfig;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;

// A machine without firmware: the serial console needs none.
class SerialConsole : public ::testing::Test {
 protected:
  void Boot(const MachineConfig &config) {
    current_.reset();
    machine_.reset();
    machine_ = std::make_unique<Machine>(config);
    current_ = std::make_unique<sim::CurrentMachine>(*machine_);
  }
  sim::Uart16550 &Uart(unsigned slot) { return *machine_->GetUart(slot); }
  sim::IoBus &Bus() { return machine_->GetIoBus(); }
  UINTN Write(const std::string &text) {
    return SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size());
  }
  // Let every byte in flight reach the wire.
  void Drain() { machine_->GetClock().Advance(100'000'000); }

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<sim::CurrentMachine> current_;
};

TEST_F(SerialConsole, BaudRateFromCmosIsProgrammedIntoBothUarts) {
  const struct {
    uint8_t cmos;
    uint16_t divisor;
  } cases[] = {{0x00, 1}, {0x01, 1}, {0x08, 1}, {0xF9, 1}, {0x02, 2}, {0x04, 6}, {0xFC, 6}, {0x06, 12}, {0xFF, 12}};
  for (const auto &c : cases) {
    MachineConfig config = sim::DefaultMachineConfig();
    config.cmosBytes[0x6F] = c.cmos;
    Boot(config);
    ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
    for (unsigned slot : {0u, 1u}) {
      EXPECT_EQ(Uart(slot).Divisor(), c.divisor) << "CMOS " << int(c.cmos) << " UART " << slot;
      EXPECT_EQ(Uart(slot).Lcr(), 0x03);
      EXPECT_EQ(Uart(slot).Fcr(), 0x01);  // the FIFO reset bits of the setting are never written
    }
  }
}

// Each UART is decided on its own: the first already matches, the second has
// the right divisor but another format.
TEST_F(SerialConsole, UartAlreadySetUpReceivesOnlyTheDivisorProbe) {
  MachineConfig config = sim::ReadyMachineConfig();
  config.uart0.lcr = 0x43;  // bits 7:6 play no part
  config.uart0.mcr = 0x0B;
  config.uart0.ier = 0x05;
  config.uart1.lcr = 0x07;
  Boot(config);
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);

  using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
  EXPECT_EQ(Uart(0).WriteSequence(), (Writes{{3, 0xC3}, {3, 0x43}}));
  EXPECT_EQ(Uart(0).Fcr(), 0x01);
  EXPECT_EQ(Uart(0).Mcr(), 0x0B);
  EXPECT_EQ(Uart(0).Ier(), 0x05);
  EXPECT_EQ(
      Uart(1).WriteSequence(),
      (Writes{{3, 0x87}, {3, 0x07}, {3, 0x80}, {1, 0x00}, {0, 0x01}, {3, 0x03}, {2, 0x00}, {2, 0x01}, {4, 0x00}}));

  // A second set-up finds both set up.
  Uart(0).ClearWriteHistory();
  Uart(1).ClearWriteHistory();
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Uart(1).WriteSequence(), (Writes{{3, 0x83}, {3, 0x03}}));
}

TEST_F(SerialConsole, UartReprogrammedWhenDivisorOrFifosDiffer) {
  const struct {
    const char *name;
    uint16_t divisor;
    uint8_t fcr;
  } cases[] = {{"another divisor", 12, 0x01}, {"FIFOs left off", 1, 0x00}};
  for (const auto &c : cases) {
    MachineConfig config = sim::ReadyMachineConfig();
    config.uart0.divisor = c.divisor;
    config.uart0.fcr = c.fcr;
    Boot(config);
    ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
    EXPECT_EQ(Uart(0).WriteSequence().size(), 9u) << c.name;
    EXPECT_EQ(Uart(0).Divisor(), 1) << c.name;
    EXPECT_EQ(Uart(0).Fcr(), 0x01) << c.name;
    EXPECT_EQ(Uart(1).WriteSequence().size(), 2u) << c.name;
    // Output works afterwards: the FIFO test passes.
    EXPECT_EQ(Write("ok"), 2u) << c.name;
  }
}

// Reprogramming waits for an empty transmitter, then writes the divisor
// latch sequence in this exact order.
TEST_F(SerialConsole, ReprogrammingOrderOnTheBus) {
  MachineConfig config = sim::DefaultMachineConfig();
  config.superIo.present = false;
  config.uart1.present = false;
  Boot(config);
  Bus().EnableTrace(true);
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);

  std::vector<std::string> com1;
  for (const sim::IoAccess &a : Bus().Trace()) {
    if (a.port < kCom1 || a.port > kCom1 + 7) continue;
    char line[32];
    std::snprintf(line, sizeof(line), "%c%u=%02X", a.write ? 'W' : 'R', a.port - kCom1, a.value);
    com1.push_back(line);
  }
  // LCR, the probe, then (CMOS read elsewhere) the wait and the programming.
  const std::vector<std::string> expected = {"R3=00", "R3=00", "W3=80", "R1=00", "R0=0C", "R3=80", "W3=00", "R5=60",
                                             "W3=80", "W1=00", "W0=01", "W3=03", "W2=00", "W2=01", "W4=00"};
  EXPECT_EQ(com1, expected);
}

TEST_F(SerialConsole, SuperIoTableOnlyWhenNeitherDeviceIsActive) {
  const struct {
    uint8_t activate3, activate2;
    bool tableWritten;
  } cases[] = {{0x00, 0x00, true}, {0x03, 0xFF, true}, {0x01, 0x00, false}, {0x00, 0x01, false}, {0x01, 0x01, false}};
  for (const auto &c : cases) {
    MachineConfig config = sim::DefaultMachineConfig();
    config.superIo.registers = {{3, 0x30, c.activate3}, {2, 0x30, c.activate2}};
    Boot(config);
    ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    for (const auto &w : machine_->GetSuperIo()->Writes()) writes.emplace_back(w.index, w.value);
    std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x07, 0x03}, {0x07, 0x02}};  // the two probes
    if (c.tableWritten) {
      expected.insert(expected.end(), {{0x07, 0x03},
                                       {0x60, 0x03},
                                       {0x61, 0xF8},
                                       {0x70, 0x04},
                                       {0x30, 0x01},
                                       {0x07, 0x02},
                                       {0x60, 0x02},
                                       {0x61, 0xF8},
                                       {0x70, 0x03},
                                       {0x30, 0x01}});
    }
    EXPECT_EQ(writes, expected) << int(c.activate3) << "," << int(c.activate2);
  }
}

// Inactive Super I/O devices: until the table runs the UARTs do not decode;
// afterwards a message reaches both.
TEST_F(SerialConsole, UartsAppearOnceTheSuperIoEnablesThem) {
  Boot(sim::DefaultMachineConfig());
  // Nobody answers yet: all-ones registers pass every test, and the bytes
  // go nowhere.
  EXPECT_EQ(Write("lost"), 4u);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "");
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Write("hello"), 5u);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "hello");
  EXPECT_EQ(Uart(1).WireText(), "hello");
}

TEST_F(SerialConsole, MachineWithoutUartsTakesOutputNowhere) {
  MachineConfig config;
  config.uart0.present = false;
  config.uart1.present = false;
  Boot(config);
  uint64_t before = machine_->GetClock().NowNs();
  EXPECT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Write(std::string(40, 'x')), 40u);  // all-ones registers pass every test
  EXPECT_LT(machine_->GetClock().NowNs() - before, 1'000'000u);
}

// With 16-byte chunks, 17 bytes go as 16 + 1: the FIFO test and the two TEMT
// waits come before byte 1 and before byte 17, and nowhere else.
TEST_F(SerialConsole, ChunksOfSixteenWithTheFifoTestAndTemtWaits) {
  Boot(sim::ReadyMachineConfig());
  Bus().EnableTrace(true);
  ASSERT_EQ(Write("ABCDEFGHIJKLMNOPQ"), 17u);
  std::string events;
  for (const sim::IoAccess &a : Bus().Trace()) {
    if (a.port == kCom1 + 2 && !a.write) events += 'I';
    if (a.port == kCom1 + 5 && !a.write) events += 'a';
    if (a.port == kCom2 + 5 && !a.write) events += 'b';
    if (a.port == kCom1 && a.write) events += '1';
    if (a.port == kCom2 && a.write) events += '2';
  }
  // TEMT may need several polls on a UART still shifting the last chunk.
  std::string compact;
  for (char e : events) {
    if (compact.empty() || e != compact.back() || (e != 'a' && e != 'b')) compact += e;
  }
  std::string pairs;
  for (int i = 0; i < 16; i++) pairs += "12";
  EXPECT_EQ(compact, "Iab" + pairs + "Iab12");
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "ABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(Uart(1).WireText(), "ABCDEFGHIJKLMNOPQ");
}

TEST_F(SerialConsole, FifoTestBeforeEachChunk) {
  const struct {
    uint8_t iir;
    UINTN result;
    size_t bytesSent;
  } cases[] = {{0x01, 0, 16}, {0x81, 17, 17}, {0xC1, 17, 17}, {0x41, 17, 17}};
  for (const auto &c : cases) {
    Boot(sim::ReadyMachineConfig());
    Uart(0).ScriptIirReads({std::nullopt, c.iir});
    EXPECT_EQ(Write("ABCDEFGHIJKLMNOPQ"), c.result) << int(c.iir);
    Drain();
    EXPECT_EQ(Uart(0).WireBytes().size(), c.bytesSent);
    EXPECT_EQ(Uart(1).WireBytes().size(), c.bytesSent);
  }
}

TEST_F(SerialConsole, NullBufferTouchesNoHardwareAndLengthZeroFlushes) {
  Boot(sim::ReadyMachineConfig());
  uint64_t before = Bus().TotalAccesses();
  EXPECT_EQ(SerialPortWrite(nullptr, 10), 0u);
  EXPECT_EQ(Bus().TotalAccesses(), before);

  ASSERT_EQ(Write("0123456789"), 10u);
  EXPECT_GT(Uart(0).TxFifoLevel() + Uart(1).TxFifoLevel(), 0u);
  const UINT8 byte = 'x';
  EXPECT_EQ(SerialPortWrite(&byte, 0), 0u);  // waits until both are empty
  EXPECT_EQ(Uart(0).TxFifoLevel(), 0u);
  EXPECT_EQ(Uart(1).TxFifoLevel(), 0u);
  EXPECT_EQ(Uart(0).WireText(), "0123456789");
  EXPECT_EQ(Uart(1).WireText(), "0123456789");
}

TEST_F(SerialConsole, FlowControlRule) {
  const struct {
    bool flowControl, detectCable, dsr, cts, ready;
  } cases[] = {
      {false, false, true, false, true}, {false, true, false, false, true}, {true, false, true, false, false},
      {true, false, false, false, true}, {true, false, false, true, true},  {true, false, true, true, true},
      {true, true, true, true, true},    {true, true, true, false, false},  {true, true, false, true, false},
  };
  for (const auto &c : cases) {
    Boot(sim::ReadyMachineConfig());
    gBuildSettings.SerialHardwareFlowControl = c.flowControl;
    gBuildSettings.SerialDetectCable = c.detectCable;
    Uart(0).SetModemLines(c.cts, c.dsr);
    EXPECT_EQ(SerialCanTransmit(kCom1), c.ready)
        << c.flowControl << c.detectCable << " DSR " << c.dsr << " CTS " << c.cts;
  }
}

TEST_F(SerialConsole, WithFlowControlAByteGoesToBothWhenOneIsReady) {
  Boot(sim::ReadyMachineConfig());
  gBuildSettings.SerialHardwareFlowControl = TRUE;
  gBuildSettings.SerialDetectCable = TRUE;
  Uart(0).SetModemLines(false, false);  // no cable on the first UART
  EXPECT_EQ(Write("abc"), 3u);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "abc");
  EXPECT_EQ(Uart(1).WireText(), "abc");
}

// A UART that never drains costs a call one bound; the call then stops
// waiting on it, the healthy UART gets every byte, and the result is 0.
TEST_F(SerialConsole, StuckTransmitterCannotHoldUpTheHealthyUart) {
  const uint64_t bound = uint64_t{SERIAL_WAIT_POLLS} * 1000;  // one LSR read each, 1 us per access
  std::string text(100, '.');
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
  for (unsigned stuck : {0u, 1u}) {
    Boot(sim::ReadyMachineConfig());
    Uart(stuck).SetStuck(true);
    uint64_t start = machine_->GetClock().NowNs();
    EXPECT_EQ(Write(text), 0u) << "stuck UART " << stuck;
    uint64_t elapsed = machine_->GetClock().NowNs() - start;
    // One bound for the stuck UART, the rest is the healthy UART's pace.
    EXPECT_LT(elapsed, bound + 100'000'000u) << stuck;
    // The wait polled LSR exactly as often as the bound allows, with nothing
    // between: what errlog-sim run calls a hang. The healthy UART's polls
    // stay far below.
    EXPECT_EQ(Uart(stuck).LongestReadStreak(), SERIAL_WAIT_POLLS) << stuck;
    EXPECT_LT(Uart(1 - stuck).LongestReadStreak(), SERIAL_WAIT_POLLS / 100) << stuck;
    Drain();
    EXPECT_EQ(Uart(1 - stuck).WireText(), text) << stuck;

    // Set-up programs a stuck UART all the same, within the bound.
    Uart(stuck).SetLcr(0x00);
    start = machine_->GetClock().NowNs();
    EXPECT_EQ(SerialPortInitialize(), EFI_SUCCESS);
    EXPECT_LT(machine_->GetClock().NowNs() - start, bound + 10'000'000u);
    EXPECT_EQ(Uart(stuck).Lcr(), 0x03);
  }
}

TEST_F(SerialConsole, MissingModemLinesUnderFlowControlEndWithinTheBound) {
  Boot(sim::ReadyMachineConfig());
  gBuildSettings.SerialHardwareFlowControl = TRUE;
  gBuildSettings.SerialDetectCable = TRUE;
  Uart(0).SetModemLines(false, false);
  Uart(1).SetModemLines(false, false);
  const uint64_t bound = uint64_t{SERIAL_WAIT_POLLS} * 1000;
  uint64_t start = machine_->GetClock().NowNs();
  const UINT8 byte = 'x';
  EXPECT_EQ(SerialPortWrite(&byte, 0), 0u);
  EXPECT_LT(machine_->GetClock().NowNs() - start, 2 * bound + 1'000'000);
  EXPECT_EQ(Uart(0).LongestReadStreak(), SERIAL_WAIT_POLLS);  // MSR, one bound each
  EXPECT_EQ(Uart(1).LongestReadStreak(), SERIAL_WAIT_POLLS);
  start = machine_->GetClock().NowNs();
  EXPECT_EQ(Write("abc"), 0u);  // neither UART ever ready: one bound, then written all the same
  EXPECT_LT(machine_->GetClock().NowNs() - start, 2 * bound + 1'000'000);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "abc");
}

TEST_F(SerialConsole, MemoryMappedRegistersWithStride) {
  MachineConfig config = sim::DefaultMachineConfig();
  config.superIo.present = false;
  for (auto [uart, base] : {std::pair{&config.uart0, 0x3F8}, std::pair{&config.uart1, 0x2F8}}) {
    uart->memoryMapped = true;
    uart->mmioBase = base;
    uart->stride = 4;
  }
  Boot(config);
  gBuildSettings.SerialUseMmio = TRUE;
  gBuildSettings.SerialRegisterStride = 4;
  uint64_t portAccesses = Bus().AccessesByDevice().count("uart0") ? Bus().AccessesByDevice().at("uart0") : 0;
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Uart(0).Divisor(), 1);
  EXPECT_EQ(Uart(1).Lcr(), 0x03);
  EXPECT_EQ(Write("mmio"), 4u);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "mmio");
  EXPECT_EQ(Uart(1).WireText(), "mmio");
  uint64_t portAfter = Bus().AccessesByDevice().count("uart0") ? Bus().AccessesByDevice().at("uart0") : 0;
  EXPECT_EQ(portAfter, portAccesses);  // nothing went to I/O ports
}

TEST_F(SerialConsole, BuildWithoutFifosWritesByteByByte) {
  MachineConfig config = sim::ReadyMachineConfig();
  config.uart0.fcr = 0x00;
  config.uart1.fcr = 0x00;
  Boot(config);
  gBuildSettings.SerialFifoControl = 0x00;
  ASSERT_EQ(SerialPortInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Write("byte"), 4u);
  Drain();
  EXPECT_EQ(Uart(0).WireText(), "byte");
}

}  // namespace
