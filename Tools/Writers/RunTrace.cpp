#include "Tools/Writers/RunTrace.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "HostLib/Numbers.h"
#include "Tools/Report/TextPieces.h"

namespace errlogsim {

namespace {

std::string_view DeviceName(const sim::BusAccessEvent &event) {
  return event.device.empty() ? std::string_view(kUnclaimedDevice) : std::string_view(event.device);
}

const char *Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

void CheckTraceDevices(const sim::IoBus &io, const sim::MmioBus &mmio, const std::vector<std::string> &devices) {
  std::vector<std::string> known = io.DeviceNames();
  for (const std::string &name : mmio.DeviceNames()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
  }
  std::sort(known.begin(), known.end());
  known.push_back(kUnclaimedDevice);
  for (const std::string &device : devices) {
    if (std::find(known.begin(), known.end(), device) != known.end()) continue;
    std::string list;
    for (const std::string &name : known) list += (list.empty() ? "" : ", ") + name;
    throw TraceFilterError("no device named " + device + " on this board (" + list + ")");
  }
}

template <typename Each>
void RunTrace::ForEach(bool mmio, Each each) const {
  uint64_t index = mmio ? events_.mmioAccessesBefore : events_.ioAccessesBefore;
  for (const sim::Event &event : events_.events) {
    const auto *access = std::get_if<sim::BusAccessEvent>(&event);
    if (access == nullptr || access->mmio != mmio) continue;
    const bool selected =
        devices_.empty() || std::find(devices_.begin(), devices_.end(), DeviceName(*access)) != devices_.end();
    for (uint64_t k = 0; selected && k < access->count; k++) {
      each(Access{index + k, access->timeNs + k * access->costNs, access});
    }
    index += access->count;
  }
}

void RunTrace::WriteJson(std::ostream &out) const {
  out << "{\n";
  for (const bool mmio : {false, true}) {
    out << (mmio ? "    \"mmio\": [" : "    \"io\": [");
    const sim::BusAccessEvent *last = nullptr;
    std::string rest;  // the members after timeNs, the same for each access of an event
    bool first = true;
    ForEach(mmio, [&](const Access &access) {
      const sim::BusAccessEvent &event = *access.event;
      if (&event != last) {
        last = &event;
        rest = mmio ? "        \"address\": " + std::to_string(event.address) + ",\n"
                    : "        \"port\": " + std::to_string(event.address) +
                          ",\n        \"width\": " + std::to_string(event.width) + ",\n";
        rest += std::string("        \"write\": ") + Bool(event.write) +
                ",\n        \"value\": " + std::to_string(event.value) +
                ",\n        \"interrupts\": " + Bool(event.interruptsEnabled) + ",\n        \"device\": " +
                nlohmann::json(std::string(DeviceName(event)))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n      }";
      }
      out << (first ? "\n" : ",\n") << "      {\n        \"index\": " << access.index
          << ",\n        \"timeNs\": " << access.timeNs << ",\n"
          << rest;
      first = false;
    });
    out << (first ? "]" : "\n    ]") << (mmio ? "\n" : ",\n");
  }
  out << "  }";
}

void RunTrace::WriteText(std::ostream &out) const {
  auto line = [&out](const Access &access) {
    const sim::BusAccessEvent &event = *access.event;
    const std::string device(DeviceName(event));
    char text[96];
    if (event.mmio) {
      std::snprintf(text, sizeof(text), "  %12s  %-5s %s %s %-4s  %s", FormatNs(access.timeNs).c_str(),
                    event.write ? "write" : "read", Hex(event.address, 8).c_str(), event.write ? "<-" : "->",
                    Hex(event.value, 2).c_str(), device.c_str());
    } else {
      std::snprintf(text, sizeof(text), "  %12s  %-5s %s %s %-10s  %s", FormatNs(access.timeNs).c_str(),
                    ((event.write ? "out" : "in") + std::to_string(event.width * 8)).c_str(),
                    Hex(event.address, 4).c_str(), event.write ? "<-" : "->", Hex(event.value, 2 * event.width).c_str(),
                    device.c_str());
    }
    out << text << (event.interruptsEnabled ? "" : "  (interrupts off)") << "\n";
  };
  out << "Port access trace:\n";
  ForEach(false, line);
  bool any = false;
  ForEach(true, [&](const Access &access) {
    if (!any) out << "MMIO access trace:\n";
    any = true;
    line(access);
  });
}

}  // namespace errlogsim
