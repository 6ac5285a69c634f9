// The simulated machine's memory-mapped I/O space, byte accesses only (the
// driver's seam has no wider MMIO). Devices claim address ranges; a read
// nobody decodes returns 0xFF, as an unbacked MMIO read does on x86. Each
// access costs the same as a port access, and is counted and traced the
// same way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Clock;

// The MMIO face of a device model, with the address as an offset into the
// range it claimed.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint8_t MmioRead8(uint64_t offset) = 0;
  virtual void MmioWrite8(uint64_t offset, uint8_t value) = 0;
  virtual bool Decodes(uint64_t /*offset*/) const { return true; }
};

// A range a device claimed.
struct MmioRegion {
  uint64_t first;
  uint64_t size;
  std::string name;
};

struct MmioAccess {
  uint64_t address;
  bool write;
  uint8_t value;  // written, or read back
  uint64_t timeNs;  // simulated time at the start of the access
  bool interruptsEnabled;
  // As for a port access (IoAccess): the claim that answered and the offset.
  std::string_view device = {};
  uint64_t offset = 0;
};

class MmioBus {
 public:
  explicit MmioBus(Clock &clock) : clock_(clock) {}

  // Same overlap rule as the I/O bus: the latest claim that decodes answers.
  void Claim(uint64_t first, uint64_t size, MmioDevice *device, std::string name);

  uint8_t Read8(uint64_t address);
  void Write8(uint64_t address, uint8_t value);

  void SetAccessCostNs(uint64_t ns) { accessCostNs_ = ns; }
  uint64_t AccessCostNs() const { return accessCostNs_; }

  // Every claim in the order made, whether its device decodes now or not:
  // the addresses that are MMIO on this machine.
  std::vector<MmioRegion> Regions() const;

  // Test face.
  void EnableTrace(bool on) { tracing_ = on; }
  const std::vector<MmioAccess> &Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  uint64_t UnclaimedAccesses() const { return unclaimed_; }
  uint64_t TotalAccesses() const { return total_; }
  const std::map<std::string, uint64_t> &AccessesByDevice() const { return byDevice_; }
  // The names claims were made under, each once, in the order of the first.
  std::vector<std::string> DeviceNames() const;
  void SetObserver(std::function<void(const MmioAccess &)> observer) { observer_ = std::move(observer); }
  void SetInterruptFlagSource(std::function<bool()> source) { interruptFlag_ = std::move(source); }

 private:
  struct Range {
    uint64_t first;
    uint64_t size;
    MmioDevice *device;
    std::string name;
  };
  const Range *Find(uint64_t address) const;
  void Record(MmioAccess access);

  Clock &clock_;
  std::deque<Range> ranges_;  // a deque, so that the names stay where they are
  uint64_t accessCostNs_ = 1000;
  bool tracing_ = false;
  std::vector<MmioAccess> trace_;
  uint64_t unclaimed_ = 0;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> byDevice_;
  std::function<void(const MmioAccess &)> observer_;
  std::function<bool()> interruptFlag_;
};

}  // namespace sim
