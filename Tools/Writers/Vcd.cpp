#include "Tools/Writers/Vcd.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string>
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
    case sim::uart::Parity::None:
      break;
    case sim::uart::Parity::Odd:
      bit(!odd);
      break;
    case sim::uart::Parity::Even:
      bit(odd);
      break;
    case sim::uart::Parity::Mark:
      bit(true);
      break;
    case sim::uart::Parity::Space:
      bit(false);
      break;
  }
  levels.insert(levels.end(), frame.stopHalfBits, true);
  return levels;
}

// The changes one event makes on its signal, in time order: a 1 ns pulse
// per access (`count` of them, `period` apart, for a repeated access), the
// half bits of a UART frame, a write of the interrupt flag.
struct Source {
  size_t signal;
  uint64_t start = 0, period = 0, count = 0;
  std::vector<Change> list;  // instead of pulses
  size_t Total() const { return list.empty() ? 2 * (period == 0 ? 1 : count) : list.size(); }
  Change At(size_t k) const {
    if (!list.empty()) return list[k];
    return {start + k / 2 * period + k % 2, signal, k % 2 == 0};
  }
};

Source Frame(const sim::UartByteEvent &byte, size_t signal) {
  const sim::uart::Frame frame = sim::uart::FrameOf(byte.byte.lcr);
  // A half bit is divisor * 10^9 / (2 * 115200) ns; each edge is rounded to
  // the nearest nanosecond from the start bit.
  const uint64_t halfBitUnits = sim::uart::DivisorCount(byte.byte.divisor) * (kNsPerSecond / 2);
  const std::vector<bool> levels = FrameHalfBits(byte.byte.value, frame);
  Source source{signal, 0, 0, 0, {}};
  for (size_t half = 0; half < levels.size(); half++) {
    const uint64_t offsetNs = (half * halfBitUnits + sim::uart::kBaudBase / 2) / sim::uart::kBaudBase;
    source.list.push_back({byte.byte.startNs + offsetNs, signal, levels[half]});
  }
  return source;
}

// Writes the changes of all sources in time order, a timestamp each
// nanosecond in which a signal changes; of several changes of a signal in
// one nanosecond the last one counts. Sources come in the order of their
// first change, so a change before the newest source's first is final.
class ChangeWriter {
 public:
  ChangeWriter(std::ostream &out, std::vector<bool> levels) : out_(out), levels_(std::move(levels)) {}

  void Add(Source source) {
    if (source.Total() == 0) return;
    Flush(source.At(0).timeNs);
    sources_.push_back(std::move(source));
    Push(sources_.size() - 1, 0);
  }
  // Everything, and the closing timestamp.
  void Finish(uint64_t endNs) {
    Flush(UINT64_MAX);
    Emit();
    if (endNs > stamped_) out_ << "#" << endNs << "\n";
  }

 private:
  struct Next {
    uint64_t timeNs;
    size_t source;
    size_t k;
    bool operator>(const Next &other) const {
      return timeNs != other.timeNs ? timeNs > other.timeNs : source > other.source;
    }
  };
  void Push(size_t source, size_t k) { queue_.push({sources_[source].At(k).timeNs, source, k}); }
  void Flush(uint64_t beforeNs) {
    while (!queue_.empty() && queue_.top().timeNs < beforeNs) {
      const Next next = queue_.top();
      queue_.pop();
      const Change change = sources_[next.source].At(next.k);
      if (change.timeNs != pendingNs_) Emit();
      pendingNs_ = change.timeNs;
      pending_[change.signal] = change.level;
      if (next.k + 1 < sources_[next.source].Total()) Push(next.source, next.k + 1);
    }
  }
  void Emit() {
    for (const auto &[signal, level] : pending_) {
      if (levels_[signal] == level) continue;
      if (pendingNs_ != stamped_) out_ << "#" << pendingNs_ << "\n";
      stamped_ = pendingNs_;
      levels_[signal] = level;
      out_ << (level ? '1' : '0') << IdCode(signal) << "\n";
    }
    pending_.clear();
  }

  std::ostream &out_;
  std::vector<bool> levels_;
  std::vector<Source> sources_;
  std::priority_queue<Next, std::vector<Next>, std::greater<>> queue_;
  uint64_t pendingNs_ = 0;
  uint64_t stamped_ = 0;  // #0 comes before the initial values
  std::map<size_t, bool> pending_;
};

// The one pulse of a run of `count` identical accesses.
Source Run(const sim::BusAccessEvent &access, size_t signal) {
  const uint64_t lastNs = access.timeNs + (access.count - 1) * access.costNs;
  return {signal, 0, 0, 0, {{access.timeNs, signal, true}, {lastNs + 1, signal, false}}};
}

// The header's list of the runs drawn as one pulse, for a reader to count
// the accesses by.
std::string RunsComment(const sim::EventLog &log, const std::vector<std::string> &names,
                        const std::map<std::string, size_t> &accessSignal) {
  std::string lines;
  for (const sim::Event &event : log.events) {
    const auto *access = std::get_if<sim::BusAccessEvent>(&event);
    if (access == nullptr || access->count < 2) continue;
    lines += "  " + std::to_string(access->timeNs) + " " + names[accessSignal.at(access->device)] + " " +
             std::to_string(access->count) + "\n";
  }
  if (lines.empty()) return "";
  return "$comment\n  runs of identical accesses, each one pulse of its strobe: start (ns), strobe, accesses\n" +
         lines + "$end\n";
}

}  // namespace

void WriteVcd(const sim::EventLog &log, bool eachAccess, std::ostream &out) {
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

  out << "$version errlog-sim $end\n$timescale 1 ns $end\n";
  if (!eachAccess) out << RunsComment(log, names, accessSignal);
  out << "$scope module board $end\n";
  for (size_t i = 0; i < names.size(); i++) out << "$var wire 1 " << IdCode(i) << " " << names[i] << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (size_t i = 0; i < names.size(); i++) out << (initial[i] ? '1' : '0') << IdCode(i) << "\n";
  out << "$end\n";

  ChangeWriter writer(out, initial);
  uint64_t endNs = log.endNs;
  for (const sim::Event &event : log.events) {
    if (const auto *access = std::get_if<sim::BusAccessEvent>(&event)) {
      const size_t signal = accessSignal.at(access->device);
      writer.Add(eachAccess || access->count == 1 ? Source{signal, access->timeNs, access->costNs, access->count, {}}
                                                  : Run(*access, signal));
    } else if (const auto *flag = std::get_if<sim::InterruptFlagEvent>(&event)) {
      writer.Add({interruptFlag, 0, 0, 0, {{flag->timeNs, interruptFlag, flag->enabled}}});
    } else if (const auto *byte = std::get_if<sim::UartByteEvent>(&event)) {
      writer.Add(Frame(*byte, uartSignal.at(byte->device)));
      endNs = std::max(endNs, byte->byte.stopBitEndNs);
    }
  }
  writer.Finish(endNs);
}

}  // namespace errlogsim
