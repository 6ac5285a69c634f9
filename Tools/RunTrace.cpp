/*
 * Checks the device names given to --trace and renders the recorded accesses of both buses as
 * JSON. CheckTraceDevices compares the names with those the buses know, so it needs a machine
 * whose devices are all attached. TraceJson does not check names again: one that matches nothing
 * simply selects nothing.
 */
#include "Tools/RunTrace.h"

#include <algorithm>

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

bool Selected(std::string_view device, const std::vector<std::string> &devices) {
  if (devices.empty()) return true;
  // An access no device answered has an empty device name; it is matched under the name the report
  // prints for it.
  const std::string_view name = device.empty() ? std::string_view(kUnclaimedDevice) : device;
  return std::find(devices.begin(), devices.end(), name) != devices.end();
}

}  // namespace

void CheckTraceDevices(const sim::IoBus &io, const sim::MmioBus &mmio, const std::vector<std::string> &devices) {
  std::vector<std::string> known = io.DeviceNames();
  for (const std::string &name : mmio.DeviceNames()) {
    // A device on both buses is listed once. "unclaimed" is added after the sort, so it stands
    // last in the error message.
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

json TraceJson(const sim::IoBus &io, const sim::MmioBus &mmio, const std::vector<std::string> &devices) {
  json ioTrace = json::array();
  const std::vector<sim::IoAccess> &ioAccesses = io.Trace();
  for (size_t i = 0; i < ioAccesses.size(); i++) {
    const sim::IoAccess &access = ioAccesses[i];
    if (!Selected(access.device, devices)) continue;
    // The index is the place among all accesses of this bus, not among those selected: with uart0,
    // pci, uart0 recorded and only pci wanted, the one entry has index 1. That keeps it comparable
    // with the "first" and "count" the report gives for the boot. The MMIO trace below counts
    // separately, from 0 again.
    ioTrace.push_back({{"index", i},
                       {"timeNs", access.timeNs},
                       {"port", access.port},
                       {"width", access.width},
                       {"write", access.write},
                       {"value", access.value},
                       {"interrupts", access.interruptsEnabled},
                       {"device", access.device.empty() ? kUnclaimedDevice : std::string(access.device)}});
  }
  json mmioTrace = json::array();
  const std::vector<sim::MmioAccess> &mmioAccesses = mmio.Trace();
  for (size_t i = 0; i < mmioAccesses.size(); i++) {
    const sim::MmioAccess &access = mmioAccesses[i];
    if (!Selected(access.device, devices)) continue;
    mmioTrace.push_back({{"index", i},
                         {"timeNs", access.timeNs},
                         {"address", access.address},
                         {"write", access.write},
                         {"value", access.value},
                         {"interrupts", access.interruptsEnabled},
                         {"device", access.device.empty() ? kUnclaimedDevice : std::string(access.device)}});
  }
  return {{"io", ioTrace}, {"mmio", mmioTrace}};
}

}  // namespace errlogsim
