#include "Tools/Vcd.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <sstream>
#include <vector>

namespace errlogsim {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

struct Change {
  uint64_t timeNs;
  size_t signal;
  bool level;
};

std::string SignalName(const std::string &device, const char *suffix) {
  std::string name = device.empty() ? "unclaimed" : device;
  for (char &c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) c = '_';
  }
  return name + suffix;
}

// VCD identifier codes: printable ASCII from '!' to '~', as digits.
std::string IdCode(size_t index) {
  std::string code;
  do {
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

// The line levels of one frame, a level per half bit: the start bit, the
// data bits least significant first, the parity bit, the stop bits.
std::vector<bool> FrameHalfBits(uint8_t value, const sim::uart::Frame &frame) {
  std::vector<bool> levels;
  auto bit = [&levels](bool level) { levels.insert(levels.end(), 2, level); };
  bit(false);
  const unsigned data = value & ((1u << frame.dataBits) - 1);
  for (unsigned i = 0; i < frame.dataBits; i++) bit(((data >> i) & 1) != 0);
  const bool odd = std::popcount(data) % 2 != 0;
  switch (frame.parity) {
    case sim::uart::Parity::None: break;
    case sim::uart::Parity::Odd: bit(!odd); break;
    case sim::uart::Parity::Even: bit(odd); break;
    case sim::uart::Parity::Mark: bit(true); break;
    case sim::uart::Parity::Space: bit(false); break;
  }
  levels.insert(levels.end(), frame.stopHalfBits, true);
  return levels;
}

void AddFrame(const sim::UartByteEvent &byte, size_t signal, std::vector<Change> &changes) {
  const sim::uart::Frame frame = sim::uart::FrameOf(byte.byte.lcr);
  // A half bit is divisor * 10^9 / (2 * 115200) ns; each edge is rounded to
  // the nearest nanosecond from the start bit.
  const uint64_t halfBitUnits = sim::uart::DivisorCount(byte.byte.divisor) * (kNsPerSecond / 2);
  const std::vector<bool> levels = FrameHalfBits(byte.byte.value, frame);
  for (size_t half = 0; half < levels.size(); half++) {
    const uint64_t offsetNs = (half * halfBitUnits + sim::uart::kBaudBase / 2) / sim::uart::kBaudBase;
    changes.push_back({byte.byte.startNs + offsetNs, signal, levels[half]});
  }
}

}  // namespace

std::string VcdOf(const sim::EventLog &log) {
  std::vector<std::string> names;
  std::vector<bool> initial;
  std::map<std::string, size_t> uartSignal, accessSignal;
  for (const sim::EventLog::Uart &uart : log.uarts) {
    uartSignal[uart.device] = names.size();
    names.push_back(SignalName(uart.device, "_tx"));
    initial.push_back(true);
  }
  const size_t interruptFlag = names.size();
  names.push_back("cpu_if");
  initial.push_back(log.interruptsEnabledAtStart);
  std::vector<std::string> devices = log.devices;
  const bool unclaimed = std::any_of(log.events.begin(), log.events.end(), [](const sim::Event &event) {
    const auto *access = std::get_if<sim::BusAccessEvent>(&event);
    return access && access->device.empty();
  });
  if (unclaimed) devices.push_back("");
  for (const std::string &device : devices) {
    accessSignal[device] = names.size();
    names.push_back(SignalName(device, "_access"));
    initial.push_back(false);
  }

  std::vector<Change> changes;
  uint64_t endNs = log.endNs;
  for (const sim::Event &event : log.events) {
    if (const auto *access = std::get_if<sim::BusAccessEvent>(&event)) {
      const size_t signal = accessSignal.at(access->device);
      changes.push_back({access->timeNs, signal, true});
      changes.push_back({access->timeNs + 1, signal, false});
    } else if (const auto *flag = std::get_if<sim::InterruptFlagEvent>(&event)) {
      changes.push_back({flag->timeNs, interruptFlag, flag->enabled});
    } else if (const auto *byte = std::get_if<sim::UartByteEvent>(&event)) {
      AddFrame(*byte, uartSignal.at(byte->device), changes);
      endNs = std::max(endNs, byte->byte.stopBitEndNs);
    }
  }
  // Of several changes of a signal in one nanosecond the last one counts.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change &a, const Change &b) { return a.timeNs < b.timeNs; });

  std::ostringstream out;
  out << "$version errlog-sim $end\n$timescale 1 ns $end\n$scope module board $end\n";
  for (size_t i = 0; i < names.size(); i++) out << "$var wire 1 " << IdCode(i) << " " << names[i] << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (size_t i = 0; i < names.size(); i++) out << (initial[i] ? '1' : '0') << IdCode(i) << "\n";
  out << "$end\n";
  std::vector<bool> level = initial;
  for (size_t i = 0; i < changes.size();) {
    const uint64_t time = changes[i].timeNs;
    std::map<size_t, bool> last;
    for (; i < changes.size() && changes[i].timeNs == time; i++) last[changes[i].signal] = changes[i].level;
    bool stamped = false;
    for (const auto &[signal, value] : last) {
      if (level[signal] == value) continue;
      if (!stamped && time != 0) out << "#" << time << "\n";
      stamped = true;
      level[signal] = value;
      out << (value ? '1' : '0') << IdCode(signal) << "\n";
    }
    endNs = std::max(endNs, time);
  }
  out << "#" << endNs << "\n";
  return out.str();
}

}  // namespace errlogsim
