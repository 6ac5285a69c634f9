/*
 * Keeps the armed timers in an unsorted list, at most one per event, each with an absolute due
 * time. It reads no clock: the caller passes the current time to Set and TakeDue. Times that would
 * overflow stop at kNever instead of wrapping round to an early due time.
 */
#include "Sim/Firmware/EventTimers.h"

#include <algorithm>
#include <limits>

namespace sim {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Compares with the room left above a, because a + b itself could wrap.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > kNever - a ? kNever : a + b; }

uint64_t UnitsToNs(uint64_t units) {
  return units > kNever / EventTimers::kUnitNs ? kNever : units * EventTimers::kUnitNs;
}

}  // namespace

void EventTimers::Set(void *event, TimerDelay type, uint64_t triggerTime, uint64_t nowNs) {
  Cancel(event);
  if (type == TimerCancel) {
    return;
  }
  uint64_t delayNs = UnitsToNs(triggerTime);
  uint64_t periodNs = 0;
  if (type == TimerPeriodic) {
    // A stored period of 0 means one-shot, so a periodic timer must get another value.
    periodNs = delayNs != 0 ? delayNs : kTickNs;
    delayNs = periodNs;
  }
  timers_.push_back({event, SaturatingAdd(nowNs, delayNs), periodNs, nextSequence_++});
}

void EventTimers::Cancel(void *event) {
  std::erase_if(timers_, [event](const Timer &timer) { return timer.event == event; });
}

bool EventTimers::Armed(void *event) const {
  return std::any_of(timers_.begin(), timers_.end(), [event](const Timer &timer) { return timer.event == event; });
}

std::vector<void *> EventTimers::TakeDue(uint64_t nowNs) {
  std::vector<Timer> due;
  for (const Timer &timer : timers_) {
    if (timer.dueNs <= nowNs) {
      due.push_back(timer);
    }
  }
  std::sort(due.begin(), due.end(), [](const Timer &a, const Timer &b) {
    return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.sequence < b.sequence;
  });
  std::erase_if(timers_, [nowNs](const Timer &timer) { return timer.dueNs <= nowNs && timer.periodNs == 0; });
  for (Timer &timer : timers_) {
    // Due one-shot timers are already erased, so periodNs is not 0 in the division. With dueNs
    // 1000, periodNs 300 and nowNs 1700, periods is 3 and the timer moves to 1900.
    if (timer.dueNs <= nowNs) {
      // The first boundary after now: due + k * period > now.
      const uint64_t periods = (nowNs - timer.dueNs) / timer.periodNs + 1;
      timer.dueNs = periods > (kNever - timer.dueNs) / timer.periodNs ? kNever : timer.dueNs + periods * timer.periodNs;
    }
  }
  std::vector<void *> events;
  for (const Timer &timer : due) {
    events.push_back(timer.event);
  }
  return events;
}

std::optional<uint64_t> EventTimers::NextDueNs() const {
  std::optional<uint64_t> next;
  for (const Timer &timer : timers_) {
    if (!next || timer.dueNs < *next) {
      next = timer.dueNs;
    }
  }
  return next;
}

}  // namespace sim
