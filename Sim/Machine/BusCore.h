// What the port bus and the memory-mapped bus have in common: device models
// claim ranges of addresses, and among the claims that cover an address and
// whose device decodes it at the time of the access, the latest answers (a
// PCI card decoding a legacy port takes it over while the on-board device is
// disabled, and gives it back when it stops decoding). Every access costs
// the same simulated time, and is counted, traced and shown to an observer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sim/Machine/Clock.h"

namespace sim {

// `Access` has the fields of IoAccess and MmioAccess: value, timeNs,
// interruptsEnabled, device and offset.
template <typename Address, typename Device, typename Access>
class BusCore {
 public:
  // Cost of one access in simulated nanoseconds (default 1 us).
  void SetAccessCostNs(uint64_t ns) { accessCostNs_ = ns; }
  uint64_t AccessCostNs() const { return accessCostNs_; }

  // Test face.
  void EnableTrace(bool on) { tracing_ = on; }
  const std::vector<Access> &Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  uint64_t UnclaimedAccesses() const { return unclaimed_; }
  uint64_t TotalAccesses() const { return total_; }
  const std::map<std::string, uint64_t> &AccessesByDevice() const { return byDevice_; }
  // The names claims were made under ("uart0", "cmos", "pci", ...), each
  // once, in the order of the first.
  std::vector<std::string> DeviceNames() const {
    std::vector<std::string> names;
    for (const Range &range : ranges_) {
      if (std::find(names.begin(), names.end(), range.name) == names.end()) names.push_back(range.name);
    }
    return names;
  }
  // Called for every access after it completes, e.g. to inject an event.
  void SetObserver(std::function<void(const Access &)> observer) { observer_ = std::move(observer); }
  // Supplies the interrupt flag recorded with each access.
  void SetInterruptFlagSource(std::function<bool()> source) { interruptFlag_ = std::move(source); }

 protected:
  explicit BusCore(Clock &clock) : clock_(clock) {}

  struct Range {
    Address first;
    uint64_t size;
    Device *device;
    std::string name;
  };
  void AddClaim(Address first, uint64_t size, Device *device, std::string name) {
    ranges_.push_back(Range{first, size, device, std::move(name)});
  }
  const std::deque<Range> &Claims() const { return ranges_; }

  // Completes `access` at `address`: `perform(device, offset, access)` runs
  // it on the device that answers (reading into access.value or writing
  // it); nobody answering leaves the value the caller put there. The device
  // sees the time the access starts; the access then takes its cost.
  template <typename Perform>
  Access Complete(Address address, Access access, Perform perform) {
    access.timeNs = clock_.NowNs();
    if (const Range *range = Find(address)) {
      access.device = range->name;
      access.offset = static_cast<decltype(access.offset)>(address - range->first);
      perform(*range->device, access.offset, access);
      ++byDevice_[range->name];
    } else {
      ++unclaimed_;
    }
    clock_.Advance(accessCostNs_);
    ++total_;
    access.interruptsEnabled = interruptFlag_ ? interruptFlag_() : false;
    if (tracing_) trace_.push_back(access);
    if (observer_) observer_(access);
    return access;
  }

 private:
  const Range *Find(Address address) const {
    for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range) {
      if (address >= range->first && uint64_t{address} - range->first < range->size &&
          range->device->Decodes(static_cast<decltype(Access{}.offset)>(address - range->first))) {
        return &*range;
      }
    }
    return nullptr;
  }

  Clock &clock_;
  std::deque<Range> ranges_;  // a deque, so that the names stay where they are
  uint64_t accessCostNs_ = 1000;
  bool tracing_ = false;
  std::vector<Access> trace_;
  uint64_t unclaimed_ = 0;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> byDevice_;
  std::function<void(const Access &)> observer_;
  std::function<bool()> interruptFlag_;
};

}  // namespace sim
