// The simulated machine's I/O port bus. Device models claim port ranges; an
// access nobody claims reads all ones and is counted, as on real x86.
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

// What a device model offers the bus: one read and one write, with the port
// as an offset into the range it claimed and the access width in bytes.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t offset, unsigned width) = 0;
  virtual void IoWrite(uint16_t offset, unsigned width, uint32_t value) = 0;
  // Whether the device decodes the port now (a UART answers only while its
  // Super I/O logical device is active at its base).
  virtual bool Decodes(uint16_t /*offset*/) const { return true; }
};

struct IoAccess {
  uint16_t port;
  unsigned width;  // 1, 2 or 4
  bool write;
  uint32_t value;  // written, or read back
  uint64_t timeNs;  // simulated time at the start of the access
  bool interruptsEnabled;  // the CPU's interrupt flag during the access
  // The claim that answered, by its name (alive as long as the bus), and the
  // port as an offset into it; empty and 0 when nobody did.
  std::string_view device = {};
  uint16_t offset = 0;
};

class IoBus {
 public:
  explicit IoBus(Clock &clock) : clock_(clock) {}

  // `name` groups accesses for counting ("uart0", "cmos", "pci", ...).
  void Claim(uint16_t first, uint16_t count, IoDevice *device, std::string name);

  uint32_t Read(uint16_t port, unsigned width);
  void Write(uint16_t port, unsigned width, uint32_t value);

  // Cost of one port access in simulated nanoseconds (default 1 us).
  void SetAccessCostNs(uint64_t ns) { accessCostNs_ = ns; }
  uint64_t AccessCostNs() const { return accessCostNs_; }

  // Test face.
  void EnableTrace(bool on) { tracing_ = on; }
  const std::vector<IoAccess> &Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  uint64_t UnclaimedAccesses() const { return unclaimed_; }
  uint64_t TotalAccesses() const { return total_; }
  const std::map<std::string, uint64_t> &AccessesByDevice() const { return byDevice_; }
  // The names claims were made under, each once, in the order of the first.
  std::vector<std::string> DeviceNames() const;
  // Called for every access after it completes, e.g. to inject an event.
  void SetObserver(std::function<void(const IoAccess &)> observer) { observer_ = std::move(observer); }
  // Supplies the interrupt flag recorded with each access.
  void SetInterruptFlagSource(std::function<bool()> source) { interruptFlag_ = std::move(source); }

 private:
  struct Range {
    uint16_t first;
    uint16_t count;
    IoDevice *device;
    std::string name;
  };
  const Range *Find(uint16_t port) const;
  void Record(IoAccess access);

  Clock &clock_;
  std::deque<Range> ranges_;  // a deque, so that the names stay where they are
  uint64_t accessCostNs_ = 1000;
  bool tracing_ = false;
  std::vector<IoAccess> trace_;
  uint64_t unclaimed_ = 0;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> byDevice_;
  std::function<void(const IoAccess &)> observer_;
  std::function<bool()> interruptFlag_;
};

}  // namespace sim
