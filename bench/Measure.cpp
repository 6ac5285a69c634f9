#include "bench/Measure.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "Debug.h"
#include "ErrorLog/ErrorLog.h"
#include "SerialConsole/PciSerial.h"
#include "SerialConsole/SerialPort.h"
#include "Settings.h"
#include "SettingsRules.h"
#include "Sim/Machine/PciHost.h"
#include "Sim/Testbed.h"
#include "bench/Board.h"

namespace bench {

namespace {

constexpr uint16_t kLsrOffset = 5;
constexpr size_t kDiscoveryWriteLength = 255;

// Counts reads of either UART's line status register.
class LsrPollCounter {
 public:
  // The observer captures this object's address, so copying is deleted and the destructor clears
  // the observer. Clearing installs an empty one rather than an earlier one, so two counters must
  // not overlap on one bus.
  explicit LsrPollCounter(sim::IoBus &bus) : bus_(bus) {
    bus_.SetObserver([this](const sim::IoAccess &access) {
      if (access.write) return;
      for (uint16_t base : sim::Machine::kLegacyUartBase) {
        if (access.port == base + kLsrOffset) ++polls_;
      }
    });
  }
  ~LsrPollCounter() { bus_.SetObserver({}); }
  LsrPollCounter(const LsrPollCounter &) = delete;
  LsrPollCounter &operator=(const LsrPollCounter &) = delete;
  uint64_t Polls() const { return polls_; }

 private:
  sim::IoBus &bus_;
  uint64_t polls_ = 0;
};

// A device missing from `before` counts from 0, and one whose count did not change is left out:
// {a:3, b:1} to {a:5, b:1, c:2} gives {a:2, c:2}.
std::map<std::string, uint64_t> Difference(const std::map<std::string, uint64_t> &after,
                                           const std::map<std::string, uint64_t> &before) {
  std::map<std::string, uint64_t> difference;
  for (const auto &[device, count] : after) {
    auto found = before.find(device);
    const uint64_t earlier = found == before.end() ? 0 : found->second;
    if (count != earlier) difference[device] = count - earlier;
  }
  return difference;
}

// The DEBUG path passes the text as an argument, not as the format. No result is looked at here:
// lost or altered bytes show up in wiresMatch.
void Write(Writer writer, const std::string &text) {
  if (writer == Writer::SerialPortWrite) {
    SerialPortWrite(reinterpret_cast<const UINT8 *>(text.data()), text.size());
  } else {
    DEBUG(DEBUG_ERROR, "%a", text.c_str());
  }
}

// A 16550 divisor of 0 acts as 65536. Divisor 1 gives 10 * 1e9 / 115200, about 86,805.6 ns per
// byte; divisor 12 (9600 baud) gives about 1,041,666.7 ns.
double ByteTimeNs(const sim::Uart16550 &uart) {
  const double divisor = uart.Divisor() == 0 ? 65536.0 : uart.Divisor();
  return kBitsPerByte * divisor * double(kNsPerSecond) / 115200.0;
}

}  // namespace

std::string MessageText(size_t length, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Leaves out the terminating NUL, which would otherwise land in the text and end a %a string
  // early.
  constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;
  std::string text(length, ' ');
  // The seed shifts the start by 7 characters: seed 0 begins at 'A', seed 1 at 'H'. Neighbouring
  // messages therefore differ, and a swapped one fails the comparison in MeasureWrite.
  for (size_t i = 0; i < length; i++) text[i] = kAlphabet[(i + 7 * size_t{seed}) % kAlphabetSize];
  return text;
}

const char *WriterName(Writer writer) { return writer == Writer::SerialPortWrite ? "SerialPortWrite" : "DEBUG"; }

// Counts the bytes that reached the first UART's wire, not those requested: 255 bytes at 115200
// baud take about 22,135,417 ns.
double WireRun::WireTimeNs() const { return double(bytesPerUart) * kBitsPerByte * double(kNsPerSecond) / double(baud); }

// A run in which no stop bit was seen has lastStopBitNs 0 and reports 0 instead of dividing by it.
double WireRun::Efficiency() const { return lastStopBitNs == 0 ? 0.0 : WireTimeNs() / double(lastStopBitNs); }

namespace {

// Messages written back to back on `board`, whose UARTs are idle.
WireRun MeasureWrite(Board &board, Writer writer, size_t length, unsigned messages, uint64_t accessCostNs) {
  WireRun run;
  run.writer = writer;
  run.accessCostNs = accessCostNs;
  run.messages = messages;
  run.messageLength = length;
  sim::Uart16550 &first = *board.Machine().GetUart(0);
  sim::Uart16550 &second = *board.Machine().GetUart(1);
  // Taken from the divisor the UART really holds, so it shows what the driver programmed: 12 gives
  // 9600.
  run.baud = uint32_t(115200 / (first.Divisor() == 0 ? 65536 : first.Divisor()));

  sim::IoBus &bus = board.Machine().GetIoBus();
  board.Machine().SetAccessCostNs(accessCostNs);
  // The bus counters run on from earlier use of the board, so the values before the first message
  // are subtracted later.
  const uint64_t accessesBefore = bus.TotalAccesses();
  const std::map<std::string, uint64_t> byDeviceBefore = bus.AccessesByDevice();
  const uint64_t overrunsBefore = first.TxOverruns() + second.TxOverruns();
  std::string expected;
  uint64_t start = 0;
  {
    LsrPollCounter polls(bus);
    start = board.Now();
    for (unsigned m = 0; m < messages; m++) {
      const std::string text = MessageText(length, m);
      expected += text;
      Write(writer, text);
    }
    // Must be read before the clock advances below, or the settle time would count as time spent
    // in the driver.
    run.returnNs = board.Now() - start;
    run.lsrPolls = polls.Polls();
  }
  run.portAccesses = bus.TotalAccesses() - accessesBefore;
  run.accessesByDevice = Difference(bus.AccessesByDevice(), byDeviceBefore);

  // The last call can return with bytes still queued in the FIFOs. They have to leave before the
  // wire text, the overruns and the last stop bit are read.
  board.Machine().GetClock().Advance(kSettleNs);
  run.overruns = first.TxOverruns() + second.TxOverruns() - overrunsBefore;
  const std::string firstText = first.WireText();
  // Compares everything on each wire, so bytes still recorded there from before this run would
  // make it false.
  run.wiresMatch = firstText == expected && second.WireText() == expected;
  run.bytesPerUart = firstText.size();
  if (std::optional<uint64_t> end = board.LastStopBitNs()) run.lastStopBitNs = *end - start;

  const std::vector<sim::Uart16550::WireByte> &wire = first.Wire();
  const double byteNs = ByteTimeNs(first);
  // A byte is recorded by the end of its stop bit, so its start lies one byte time earlier. At
  // 115200 baud a first stop bit ending 88,806 ns after `start` gives 2,000 ns.
  if (!wire.empty()) run.firstStartBitNs = uint64_t(double(wire.front().stopBitEndNs) - byteNs - double(start));
  for (size_t i = 1; i < wire.size(); i++) {
    // Stop bit ends are rounded up to the nanosecond: back-to-back bytes
    // are a byte time apart to within 1 ns.
    const double apart = double(wire[i].stopBitEndNs - wire[i - 1].stopBitEndNs);
    // At 115200 baud, stop bits 100,000 ns apart make one gap and add about 13,194 ns; only the
    // excess over a byte time is idle.
    if (apart > byteNs + 1.0) {
      run.idleGaps++;
      run.idleNs += apart - byteNs;
    }
  }
  return run;
}

}  // namespace

WireRun MeasureWire(Writer writer, uint8_t cmosBaudSelect, size_t length, unsigned messages, uint64_t accessCostNs) {
  sim::MachineConfig config = sim::DefaultMachineConfig();
  // Has to be in the configuration before the board is built and started, because the boot is what
  // sets the baud rate.
  config.cmosBytes[0x6F] = cmosBaudSelect;
  Board board(config);
  board.Start();
  return MeasureWrite(board, writer, length, messages, accessCostNs);
}

StartupRun MeasureStartup(uint8_t cmosBaudSelect, uint64_t accessCostNs) {
  sim::MachineConfig config = sim::DefaultMachineConfig();
  config.cmosBytes[0x6F] = cmosBaudSelect;
  Board board(config);
  board.Machine().SetAccessCostNs(accessCostNs);
  // The log has to be published before Boot, which is the call being timed; unlike MeasureWire,
  // this function does not call Start.
  board.bed.PublishLog();
  sim::IoBus &bus = board.Machine().GetIoBus();

  StartupRun run;
  const uint64_t start = board.Now();
  {
    LsrPollCounter polls(bus);
    run.status = board.bed.Boot();
    run.returnNs = board.Now() - start;
    run.lsrPolls = polls.Polls();
  }
  // Every access takes exactly the access cost.
  run.lsrPollNs = run.lsrPolls * accessCostNs;
  // Taken without a starting value, since the board is new: the totals cover everything since it
  // was built.
  run.portAccesses = bus.TotalAccesses();
  run.accessesByDevice = bus.AccessesByDevice();
  run.unclaimedAccesses = bus.UnclaimedAccesses();
  board.Machine().GetClock().Advance(kSettleNs);
  if (std::optional<uint64_t> end = board.LastStopBitNs()) run.lastStopBitNs = *end - start;
  sim::Uart16550 &first = *board.Machine().GetUart(0);
  run.bytesPerUart = first.Wire().size();
  run.baud = uint32_t(115200 / (first.Divisor() == 0 ? 65536 : first.Divisor()));
  return run;
}

DiscoveryRun MeasureDiscovery(std::optional<unsigned> bridges, uint64_t accessCostNs) {
  constexpr uint8_t kFirstBridgeDevice = 1;
  constexpr uint8_t kUartDevice = 5;
  constexpr uint32_t kWindowBase = 0xE000;
  constexpr uint32_t kWindowLimit = 0xEFFF;

  Board board(sim::ReadyMachineConfig());
  auto pci = std::make_shared<sim::PciHost>(board.Machine().GetCpu());
  board.Machine().SetPci(pci);
  board.Machine().SetAccessCostNs(accessCostNs);

  DiscoveryRun run;
  run.bridges = bridges;
  run.expectedBase = SettingOf(SerialRegisterBase);
  if (bridges) {
    std::vector<SerialPciEntry> path;  // function 0 each, no power management register
    auto add = [&](uint8_t device) { path.push_back({device, 0, 0}); };
    const unsigned depth = *bridges;
    for (unsigned level = 0; level < depth; level++) {
      const auto bus = uint8_t(level);
      const auto device = uint8_t(kFirstBridgeDevice + level);
      pci->AddBridge(bus, device, 0)
          .SetBusNumbers(bus, uint8_t(level + 1), uint8_t(depth))
          .SetIoWindow(kWindowBase, kWindowLimit, false);
      add(device);
    }
    pci->AddFunction(uint8_t(depth), kUartDevice, 0).SetBar(0, sim::PciBar::Io(kWindowBase, 8));
    // The UART behind the BAR answers the write's FIFO test; the bytes go
    // to the two legacy UARTs all the same.
    auto uart = std::make_shared<sim::Uart16550>(board.Machine().GetClock());
    uart->SetFcr(0x01);
    board.Machine().AddIoDevice(uint16_t(kWindowBase), uint16_t(uart->Span()), uart, "pci-uart");
    add(kUartDevice);
    gBuildSettings.SerialPciDeviceList = EncodeSerialPciDeviceList(path.data(), path.size());
    run.expectedBase = kWindowBase;
  }

  sim::IoBus &bus = board.Machine().GetIoBus();
  pci->ClearConfigLog();
  const uint64_t accessesBefore = bus.TotalAccesses();
  const uint64_t start = board.Now();
  run.base = GetSerialRegisterBase();
  run.ns = board.Now() - start;
  run.portAccesses = bus.TotalAccesses() - accessesBefore;
  run.configCycles = pci->ConfigLog().size();

  pci->ClearConfigLog();
  board.Settle();
  run.write = MeasureWrite(board, Writer::SerialPortWrite, kDiscoveryWriteLength, 1, accessCostNs);
  run.writeConfigCycles = pci->ConfigLog().size();
  return run;
}

}  // namespace bench
