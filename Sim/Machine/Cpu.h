// The simulated processor: what the driver's seam reaches besides the buses.
// Its interrupt flag, initial APIC ID (CPUID leaf 1, EBX bits 31:24), the
// breakpoints it executed and the dead loops a debugger released.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace sim {

class Clock;

class Cpu {
 public:
  explicit Cpu(Clock &clock) : clock_(clock) {}
  // Joins the default debugger's threads.
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  bool InterruptsEnabled() const { return interruptsEnabled_; }
  void SetInterruptsEnabled(bool on) { interruptsEnabled_ = on; }

  uint8_t ApicId() const { return apicId_; }
  void SetApicId(uint8_t id) { apicId_ = id; }
  void Cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) const;

  // int3: recorded with the simulated time; execution resumes, as under a
  // debugger.
  void Breakpoint();
  const std::vector<uint64_t> &BreakpointTimesNs() const { return breakpoints_; }

  // The dead loop's variable. The debugger is called on the driver's thread
  // when a dead loop starts; it must arrange for *variable to become
  // non-zero (typically from another thread, after the loop has spun). The
  // default debugger does that from a second thread after about a
  // millisecond, so a test that does not expect a dead loop cannot hang.
  using Debugger = std::function<void(volatile uint64_t *variable)>;
  // An empty debugger restores the default one.
  void SetDebugger(Debugger debugger) { debugger_ = std::move(debugger); }
  void DeadLoopEntered(volatile uint64_t *variable);
  unsigned DeadLoopsEntered() const { return deadLoops_; }

 private:
  Clock &clock_;
  bool interruptsEnabled_ = true;
  uint8_t apicId_ = 0;
  std::vector<uint64_t> breakpoints_;
  Debugger debugger_;
  unsigned deadLoops_ = 0;
  std::vector<std::thread> releasers_;
};

}  // namespace sim
