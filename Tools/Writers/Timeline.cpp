#include "Tools/Writers/Timeline.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "Sim/Testbed.h"
#include "Tools/Report/Names.h"
#include "HostLib/Numbers.h"
#include "Tools/Report/TextPieces.h"

namespace errlogsim {

namespace {

using sim::BusAccessEvent;

constexpr uint16_t kPciConfigAddressPort = 0xCF8;
constexpr uint16_t kCmosIndexPort = 0x70;

uint64_t Accesses(const std::vector<const BusAccessEvent *> &group) {
  uint64_t count = 0;
  for (const BusAccessEvent *access : group) count += access->count;
  return count;
}

class Builder {
 public:
  explicit Builder(const sim::EventLog &log) : log_(log) {}
  Timeline Build();

 private:
  // A moment at `timeNs` that comes no earlier than `atLeast`: before the
  // events of that nanosecond, as the end of a wire byte or an access is.
  TimelinePoint PointAt(uint64_t timeNs, TimelinePoint atLeast) const;
  TimelinePoint PointOf(size_t index) const { return {sim::TimeOf(log_.events[index]), index}; }
  TimelinePoint AccessEnd(size_t index) const;

  TimelineLane Phases() const;
  TimelineLane Uart(const sim::EventLog::Uart &uart) const;
  TimelineRow Messages(const std::vector<size_t> &bytes) const;
  TimelineRow WireRuns(const std::vector<size_t> &bytes) const;
  TimelineRow Waits(const sim::EventLog::Uart &uart) const;
  // Accesses of `device` in groups: a group starts at an access `starts`
  // says so of, or where another device was accessed in between.
  TimelineRow Groups(const std::string &device, SpanKind kind,
                     const std::function<bool(const BusAccessEvent &)> &starts,
                     const std::function<std::string(const std::vector<const BusAccessEvent *> &)> &label) const;
  TimelineLane InterruptFlag() const;
  TimelineLane Firmware() const;

  const sim::EventLog &log_;
};

TimelinePoint Builder::PointAt(uint64_t timeNs, TimelinePoint atLeast) const {
  auto first = std::lower_bound(log_.events.begin(), log_.events.end(), timeNs,
                                [](const sim::Event &event, uint64_t time) { return sim::TimeOf(event) < time; });
  const TimelinePoint point{timeNs, static_cast<size_t>(first - log_.events.begin())};
  return std::max(point, atLeast);
}

TimelinePoint Builder::AccessEnd(size_t index) const {
  return PointAt(std::get<BusAccessEvent>(log_.events[index]).EndNs(), PointOf(index));
}

TimelineLane Builder::Phases() const {
  TimelineLane lane{"phases", {}};
  struct Open {
    std::string name;
    TimelinePoint begin;
  };
  std::vector<Open> open;
  auto close = [&](TimelinePoint end) {
    const size_t depth = open.size() - 1;
    if (lane.rows.size() <= depth) lane.rows.resize(depth + 1);
    lane.rows[depth].spans.push_back({open.back().begin, end, SpanKind::Phase, open.back().name,
                                      open.back().name + ": " + FormatNs(end.timeNs - open.back().begin.timeNs)});
    open.pop_back();
  };
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *phase = std::get_if<sim::PhaseEvent>(&log_.events[i]);
    if (!phase) continue;
    if (phase->begin) {
      open.push_back({phase->name, PointOf(i)});
    } else if (!open.empty()) {
      close(PointOf(i));
    }
  }
  while (!open.empty()) close({log_.endNs, log_.events.size()});
  for (size_t depth = 0; depth < lane.rows.size(); depth++) lane.rows[depth].name = "depth " + std::to_string(depth);
  return lane;
}

std::string MessageText(const std::string &bytes) {
  std::string text;
  for (const std::string &line : WireLines(bytes)) text += (text.empty() ? "" : " ") + line;
  return text;
}

TimelineRow Builder::Messages(const std::vector<size_t> &bytes) const {
  TimelineRow row{"text", {}, {}};
  std::string text;
  size_t first = 0;
  for (size_t n = 0; n < bytes.size(); n++) {
    const auto &byte = std::get<sim::UartByteEvent>(log_.events[bytes[n]]).byte;
    if (text.empty()) first = bytes[n];
    text.push_back(static_cast<char>(byte.value));
    if (byte.value == '\n' || n + 1 == bytes.size()) {
      const TimelinePoint end = PointAt(byte.stopBitEndNs, PointOf(bytes[n]));
      const std::string shown = MessageText(text);
      row.spans.push_back(
          {PointOf(first), end, SpanKind::Message, shown, shown + " (" + std::to_string(text.size()) + " bytes)"});
      text.clear();
    }
  }
  return row;
}

TimelineRow Builder::WireRuns(const std::vector<size_t> &bytes) const {
  TimelineRow row{"wire", {}, {}};
  for (size_t n = 0; n < bytes.size();) {
    const size_t first = n;
    while (n + 1 < bytes.size() && std::get<sim::UartByteEvent>(log_.events[bytes[n + 1]]).byte.startNs ==
                                       std::get<sim::UartByteEvent>(log_.events[bytes[n]]).byte.stopBitEndNs) {
      n++;
    }
    const auto &last = std::get<sim::UartByteEvent>(log_.events[bytes[n]]).byte;
    const TimelinePoint end = PointAt(last.stopBitEndNs, PointOf(bytes[n]));
    const std::string count = std::to_string(n - first + 1);
    row.spans.push_back(
        {PointOf(bytes[first]), end, SpanKind::Wire, count + " B",
         count + " bytes back to back, " + FormatNs(end.timeNs - sim::TimeOf(log_.events[bytes[first]]))});
    n++;
  }
  return row;
}

TimelineRow Builder::Waits(const sim::EventLog::Uart &uart) const {
  TimelineRow row{"waits", {}, {}};
  std::optional<size_t> first;
  size_t last = 0, polls = 0;
  auto flush = [&] {
    if (!first) return;
    const TimelinePoint end = AccessEnd(last);
    row.spans.push_back({PointOf(*first), end, SpanKind::Wait, std::to_string(polls),
                         std::to_string(polls) + " polls of LSR or MSR in a row, " +
                             FormatNs(end.timeNs - sim::TimeOf(log_.events[*first]))});
    first.reset();
  };
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *access = std::get_if<BusAccessEvent>(&log_.events[i]);
    if (!access || access->device != uart.device) continue;
    const uint64_t reg = access->offset / uart.stride;
    if (!access->write && (reg == sim::uart::kLsr || reg == sim::uart::kMsr)) {
      if (!first) {
        first = i;
        polls = 0;
      }
      last = i;
      polls += access->count;
    } else {
      flush();
    }
  }
  flush();
  return row;
}

TimelineLane Builder::Uart(const sim::EventLog::Uart &uart) const {
  std::vector<size_t> bytes;
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *byte = std::get_if<sim::UartByteEvent>(&log_.events[i]);
    if (byte && byte->device == uart.device) bytes.push_back(i);
  }
  return {uart.device, {Messages(bytes), WireRuns(bytes), Waits(uart)}};
}

TimelineRow Builder::Groups(
    const std::string &device, SpanKind kind, const std::function<bool(const BusAccessEvent &)> &starts,
    const std::function<std::string(const std::vector<const BusAccessEvent *> &)> &label) const {
  TimelineRow row{"accesses", {}, {}};
  std::vector<const BusAccessEvent *> group;
  size_t first = 0, last = 0;
  auto flush = [&] {
    if (group.empty()) return;
    const std::string text = label(group);
    row.spans.push_back(
        {PointOf(first), AccessEnd(last), kind, text, text + " (" + std::to_string(Accesses(group)) + " accesses)"});
    group.clear();
  };
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *access = std::get_if<BusAccessEvent>(&log_.events[i]);
    if (!access) continue;
    if (access->device != device) {
      flush();
      continue;
    }
    if (starts(*access)) flush();
    if (group.empty()) first = i;
    group.push_back(access);
    last = i;
  }
  flush();
  return row;
}

// bus:device.function and register of a CONFIG_ADDRESS value, the extended
// register bits 11:8 from bits 27:24.
std::string ConfigTarget(uint32_t address, uint64_t lane) {
  if ((address & 0x80000000u) == 0) return "CONFIG_ADDRESS " + Hex(address, 8) + " (disabled)";
  char text[40];
  std::snprintf(text, sizeof(text), "%02X:%02X.%X %s", (address >> 16) & 0xFF, (address >> 11) & 0x1F,
                (address >> 8) & 0x7, Hex(((address >> 16) & 0xF00) | (address & 0xFC) | lane, 3).c_str());
  return text;
}

std::string DataText(const BusAccessEvent &access) {
  return (access.write ? "<- " : "-> ") + Hex(access.value, 2 * access.width);
}

std::string ConfigCycleLabel(const std::vector<const BusAccessEvent *> &group) {
  const BusAccessEvent &head = *group.front();
  if (head.address != kPciConfigAddressPort || group.size() == 1) {
    return "CONFIG_ADDRESS " + std::string(head.write ? "<- " : "-> ") + Hex(head.value, 8);
  }
  const BusAccessEvent &data = *group.back();
  return ConfigTarget(head.value, data.address & 3) + " " + DataText(data);
}

std::string CmosLabel(const std::vector<const BusAccessEvent *> &group) {
  const BusAccessEvent &head = *group.front();
  if (head.address != kCmosIndexPort || !head.write || group.size() == 1) return "CMOS " + DataText(head);
  return "CMOS " + Hex(head.value & sim::Cmos::kIndexMask, 2) + " " + DataText(*group.back());
}

std::string AccessLabel(const std::vector<const BusAccessEvent *> &group) {
  if (Accesses(group) > 1) return std::to_string(Accesses(group));
  return Hex(group.front()->address) + " " + DataText(*group.front());
}

TimelineLane Builder::InterruptFlag() const {
  TimelineRow row{"interrupts off", {}, {}};
  bool enabled = log_.interruptsEnabledAtStart;
  TimelinePoint off{0, 0};
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *flag = std::get_if<sim::InterruptFlagEvent>(&log_.events[i]);
    if (!flag || flag->enabled == enabled) continue;
    enabled = flag->enabled;
    if (!enabled) {
      off = PointOf(i);
    } else {
      row.spans.push_back(
          {off, PointOf(i), SpanKind::InterruptsOff, "off", "interrupts off: " + FormatNs(flag->timeNs - off.timeNs)});
    }
  }
  if (!enabled)
    row.spans.push_back(
        {off, {log_.endNs, log_.events.size()}, SpanKind::InterruptsOff, "off", "interrupts off to the end"});
  return {"cpu", {row}};
}

bool IsMarker(const EFI_GUID &guid) {
  for (const EFI_GUID &marker :
       {sim::kErrorLogInstalledMarkerGuid, sim::kErrorLogFullMarkerGuid, sim::kErrorLogSignalMarkerGuid}) {
    if (sim::SameGuid(guid, marker)) return true;
  }
  return false;
}

TimelineLane Builder::Firmware() const {
  TimelineRow row{"service calls", {}, {}};
  for (size_t i = 0; i < log_.events.size(); i++) {
    const auto *call = std::get_if<sim::ServiceCallEvent>(&log_.events[i]);
    if (!call) continue;
    const bool installs = call->service.rfind("Install", 0) == 0 && call->service.find("Protocol") != std::string::npos;
    MarkKind kind = MarkKind::Service;
    std::string label = call->service;
    if (installs && call->guid) {
      kind = IsMarker(*call->guid) ? MarkKind::Marker : MarkKind::Protocol;
      label = GuidName(*call->guid);
    } else if (call->guid) {
      label += " " + GuidName(*call->guid);
    }
    if (call->status != EFI_SUCCESS) label += ": " + StatusName(call->status);
    row.marks.push_back({PointOf(i), kind, label});
  }
  return {"firmware", {row}};
}

Timeline Builder::Build() {
  Timeline timeline;
  uint64_t endNs = log_.endNs;
  for (const sim::Event &event : log_.events) {
    if (const auto *byte = std::get_if<sim::UartByteEvent>(&event)) endNs = std::max(endNs, byte->byte.stopBitEndNs);
  }
  timeline.end = {endNs, log_.events.size()};
  auto add = [&timeline](TimelineLane lane) {
    const bool empty = std::all_of(lane.rows.begin(), lane.rows.end(),
                                   [](const TimelineRow &row) { return row.spans.empty() && row.marks.empty(); });
    if (!empty) timeline.lanes.push_back(std::move(lane));
  };
  add(Phases());
  for (const sim::EventLog::Uart &uart : log_.uarts) add(Uart(uart));
  add({"pci",
       {Groups(
           "pci", SpanKind::ConfigCycle, [](const BusAccessEvent &a) { return a.address == kPciConfigAddressPort; },
           ConfigCycleLabel)}});
  add({"cmos",
       {Groups(
           "cmos", SpanKind::Cmos, [](const BusAccessEvent &a) { return a.address == kCmosIndexPort; }, CmosLabel)}});
  std::vector<std::string> others;
  for (const std::string &device : log_.devices) {
    const bool uart =
        std::any_of(log_.uarts.begin(), log_.uarts.end(), [&](const auto &u) { return u.device == device; });
    if (!uart && device != "pci" && device != "cmos") others.push_back(device);
  }
  others.push_back("");
  for (const std::string &device : others) {
    add({device.empty() ? "unclaimed" : device,
         {Groups(
             device, SpanKind::Access, [](const BusAccessEvent &) { return false; }, AccessLabel)}});
  }
  add(InterruptFlag());
  add(Firmware());
  return timeline;
}

}  // namespace

Timeline BuildTimeline(const sim::EventLog &log) { return Builder(log).Build(); }

const char *KindName(SpanKind kind) {
  static const char *const names[] = {"phase", "message", "wire", "wait", "pci", "cmos", "access", "interrupts"};
  return names[static_cast<size_t>(kind)];
}

const char *KindName(MarkKind kind) {
  static const char *const names[] = {"protocol", "marker", "service"};
  return names[static_cast<size_t>(kind)];
}

}  // namespace errlogsim
