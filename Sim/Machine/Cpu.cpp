#include "Sim/Machine/Cpu.h"

#include <chrono>

#include "Sim/Machine/Clock.h"

namespace sim {

Cpu::~Cpu() {
  for (std::thread &releaser : releasers_) {
    releaser.join();
  }
}

// Leaf 0 reports leaf 1 as the highest basic leaf and no vendor string;
// leaf 1 carries only the initial APIC ID. Everything else reads zero, as a
// leaf above the maximum would on a processor that reports no features.
void Cpu::Cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) const {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  if (leaf == 0) {
    a = 1;
  } else if (leaf == 1) {
    b = uint32_t{apicId_} << 24;
  }
  if (eax != nullptr) *eax = a;
  if (ebx != nullptr) *ebx = b;
  if (ecx != nullptr) *ecx = c;
  if (edx != nullptr) *edx = d;
}

void Cpu::SetInterruptsEnabled(bool on) {
  const bool opens = on && !interruptsEnabled_;
  interruptsEnabled_ = on;
  if (flagObserver_) {
    flagObserver_(on);
  }
  if (opens) {
    InterruptWindow();
  }
}

void Cpu::RaiseTimerInterrupt() {
  timerPending_ = true;
  InterruptWindow();
}

void Cpu::InterruptWindow() {
  for (;;) {
    if (timerDeadlineNs_ && clock_.NowNs() >= *timerDeadlineNs_) {
      timerDeadlineNs_.reset();
      timerPending_ = true;
    }
    if (!timerPending_ || !interruptsEnabled_) {
      return;
    }
    // The interrupt gate clears the flag; IRET sets it again, as it was
    // when the interrupt was taken. One raised meanwhile is taken next.
    timerPending_ = false;
    ++timerInterruptsTaken_;
    interruptsEnabled_ = false;
    if (std::function<void()> handler = timerHandler_) {
      handler();
    }
    interruptsEnabled_ = true;
  }
}

void Cpu::Breakpoint() { breakpoints_.push_back(clock_.NowNs()); }

void Cpu::DeadLoopEntered(volatile uint64_t *variable) {
  ++deadLoops_;
  if (debugger_) {
    debugger_(variable);
    return;
  }
  // The driver spins on the variable on this thread, so the release must
  // come from another one. The loop outlives the write: it cannot leave
  // before the variable is non-zero.
  releasers_.emplace_back([variable] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *variable = 1;
  });
}

}  // namespace sim
