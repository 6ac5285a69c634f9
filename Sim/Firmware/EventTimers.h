// The timers of the simulated firmware's timer events (SetTimer), on the
// machine's virtual clock in nanoseconds. It keeps, for each armed event,
// when it is next due and its period; the firmware signals what is due from
// its timer interrupt handler and programs the processor's timer deadline to
// the earliest due time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// EFI_TIMER_DELAY. The driver's tables leave SetTimer untyped, since the
// driver never calls it; sim::CallSetTimer calls it with its real type.
enum TimerDelay : int { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

class EventTimers {
 public:
  // SetTimer's times are in 100 ns units.
  static constexpr uint64_t kUnitNs = 100;
  // The period of a periodic timer set with 0, "every timer tick": a
  // common tick of a PC's interval timer, 10 ms.
  static constexpr uint64_t kTickNs = 10'000'000;

  // TimerRelative: due once, `triggerTime` from now (0: at once, the next
  // time the handler runs). TimerPeriodic: due every `triggerTime` from now
  // on. TimerCancel: disarmed. Any earlier setting of the event is replaced.
  void Set(void *event, TimerDelay type, uint64_t triggerTime, uint64_t nowNs);
  void Cancel(void *event);
  bool Armed(void *event) const;

  // The events due at `nowNs`, earliest due first (in arming order for the
  // same time). A one-shot timer is disarmed; a periodic one moves to its
  // first period boundary after now, missed periods falling away, as a timer
  // signalled again before it was dispatched counts once.
  std::vector<void *> TakeDue(uint64_t nowNs);
  // The earliest due time of an armed timer; nullopt with none armed.
  std::optional<uint64_t> NextDueNs() const;

 private:
  struct Timer {
    void *event;
    uint64_t dueNs;
    uint64_t periodNs;  // 0: one-shot
    uint64_t sequence;  // arming order
  };
  std::vector<Timer> timers_;
  uint64_t nextSequence_ = 0;
};

}  // namespace sim
