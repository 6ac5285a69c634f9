// The simulated processor: what the driver's seam reaches besides the buses.
// Its interrupt flag and timer interrupt line, initial APIC ID (CPUID leaf 1,
// EBX bits 31:24), the breakpoints it executed and the dead loops a debugger
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

  // The interrupt flag: cli and sti. Setting it when it was clear is an
  // interrupt window (below).
  bool InterruptsEnabled() const { return interruptsEnabled_; }
  void SetInterruptsEnabled(bool on);
  // Called with the new value after every write of the flag through
  // SetInterruptsEnabled, before a window it opens; not for the flag changes
  // of taking an interrupt and returning from it. A test's way in "while
  // interrupts are off".
  void SetInterruptFlagObserver(std::function<void(bool enabled)> observer) { flagObserver_ = std::move(observer); }

  // The timer interrupt line, the machine's one interrupt. It becomes
  // pending when RaiseTimerInterrupt is called, or when the virtual clock
  // has reached the deadline last set (a one-shot comparator, as the
  // firmware programs an HPET or local APIC timer; reaching it clears it).
  //
  // A pending interrupt is taken only while the interrupt flag is set, and
  // only at an interrupt window, a point where the simulation has control
  // and a real processor could take it:
  //   - the flag going from clear to set (sti, SetInterruptsEnabled(true));
  //     hardware takes it after the instruction that follows sti, here
  //     before SetInterruptsEnabled returns;
  //   - RaiseTimerInterrupt with the flag set;
  //   - every port and MMIO access through the seam (Sim/Seam/HostCpu.cpp), after
  //     the access: these are where the virtual clock moves;
  //   - InterruptWindow(), for code that stands for running instructions.
  // Between two windows code runs uninterrupted: on hardware an interrupt
  // could land at any instruction with the flag set, and at none with it
  // clear, which is the case that matters here.
  //
  // Taking it is an interrupt gate and its IRET: the line stops being
  // pending, the flag is cleared, the handler runs, and the flag is set
  // again. Without a handler the interrupt is taken and does nothing.
  void RaiseTimerInterrupt();
  bool TimerInterruptPending() const { return timerPending_; }
  void SetTimerDeadlineNs(std::optional<uint64_t> deadlineNs) { timerDeadlineNs_ = deadlineNs; }
  std::optional<uint64_t> TimerDeadlineNs() const { return timerDeadlineNs_; }
  // The firmware's timer interrupt handler; empty to remove it.
  void SetTimerInterruptHandler(std::function<void()> handler) { timerHandler_ = std::move(handler); }
  void InterruptWindow();
  uint64_t TimerInterruptsTaken() const { return timerInterruptsTaken_; }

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
  std::function<void(bool)> flagObserver_;
  bool timerPending_ = false;
  std::optional<uint64_t> timerDeadlineNs_;
  std::function<void()> timerHandler_;
  uint64_t timerInterruptsTaken_ = 0;
  uint8_t apicId_ = 0;
  std::vector<uint64_t> breakpoints_;
  Debugger debugger_;
  unsigned deadLoops_ = 0;
  std::vector<std::thread> releasers_;
};

}  // namespace sim
