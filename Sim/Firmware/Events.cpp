// Events and the TPL, with the interrupt flag that follows it: creation,
// signalling, dispatch by TPL, timer events and the timer interrupt handler.
#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <string>

#include "Sim/Firmware/FirmwareInternal.h"
#include "Sim/Machine/Machine.h"

namespace sim {

using namespace firmware_internal;

// Compares addresses and never follows the caller's pointer, so any value may be passed.
// CloseEvent leaves the record in place with open cleared, which is how a closed event is told
// from a pointer that is not an event.
EventRecord *Firmware::Impl::LiveEvent(EFI_EVENT event, std::string_view service) {
  for (auto &record : events) {
    if (record.get() == event) {
      if (record->open) {
        return record.get();
      }
      Misuse(std::string(service) + ": event already closed");
      return nullptr;
    }
  }
  Misuse(std::string(service) + ": not an event");
  return nullptr;
}

EFI_STATUS Firmware::Impl::CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void *context,
                                       EFI_EVENT *event) {
  // With the low bits and bit 29 that the exit-boot-services and
  // address-change event types add.
  constexpr uint32_t kKnownTypes =
      EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x20000000u | 0x00000003u;
  if (event == nullptr || (type & ~kKnownTypes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool signalType = (type & EVT_NOTIFY_SIGNAL) != 0;
  bool waitType = (type & EVT_NOTIFY_WAIT) != 0;
  if (signalType && waitType) {
    return EFI_INVALID_PARAMETER;
  }
  if (signalType || waitType) {
    if (notify == nullptr || (notifyTpl != TPL_APPLICATION && notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  events.push_back(std::make_unique<EventRecord>(EventRecord{type, notifyTpl, notify, context}));
  events.back()->byImage = imageCalling;
  *event = events.back().get();
  return EFI_SUCCESS;
}

void Firmware::Impl::Unqueue(EventRecord *event) {
  if (!event->queued) {
    return;
  }
  auto &queue = pending[event->notifyTpl];
  queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
  event->queued = false;
}

EFI_STATUS Firmware::Impl::CloseEvent(EFI_EVENT event) {
  EventRecord *record = LiveEvent(event, "CloseEvent");
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A notify already queued must not run once its event is closed.
  Unqueue(record);
  // The cancelled timer may have been the earliest, so the processor's deadline is worked out
  // again.
  if (timers.Armed(record)) {
    timers.Cancel(record);
    ProgramTimerDeadline();
  }
  record->open = false;
  for (auto &registration : registrations) {
    if (registration->event == record) {
      registration->live = false;
    }
  }
  return EFI_SUCCESS;
}

// Signalling an event that is still signalled does nothing, so repeated signals before the
// dispatch give one notify. A signal-type event is queued and runs before this returns if its TPL
// is above the current one: a TPL_CALLBACK notify runs at once from TPL_APPLICATION but waits when
// signalled at TPL_NOTIFY. Other events just stay signalled.
void Firmware::Impl::SignalInternal(EventRecord *event) {
  if (event->signalled) {
    return;
  }
  event->signalled = true;
  if ((event->type & EVT_NOTIFY_SIGNAL) != 0 && !event->queued) {
    pending[event->notifyTpl].push_back(event);
    event->queued = true;
    Dispatch(tpl);
  }
}

EFI_STATUS Firmware::Impl::SignalEvent(EFI_EVENT event) {
  EventRecord *record = LiveEvent(event, "SignalEvent");
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SignalInternal(record);
  return EFI_SUCCESS;
}

void Firmware::Impl::CallNotify(EventRecord *event) {
  if (event->byImage && driverCalls != nullptr) {
    driverCalls->CallDriver(reinterpret_cast<uint64_t>(event->notify),
                            {reinterpret_cast<uint64_t>(event), reinterpret_cast<uint64_t>(event->context)});
  } else {
    event->notify(event, event->context);
  }
}

// Runs the pending notifies above `level`, highest TPL first, each at its
// own TPL.
void Firmware::Impl::Dispatch(EFI_TPL level) {
  for (;;) {
    EventRecord *event = nullptr;
    for (auto &[notifyTpl, queue] : pending) {
      if (notifyTpl <= level) {
        break;
      }
      if (!queue.empty()) {
        event = queue.front();
        queue.pop_front();
        break;
      }
    }
    if (event == nullptr) {
      return;
    }
    event->queued = false;
    event->signalled = false;
    EFI_TPL saved = tpl;
    tpl = event->notifyTpl;
    SetInterruptFlag(true);  // below TPL_HIGH_LEVEL
    CallNotify(event);
    if (tpl != event->notifyTpl) {
      Misuse("a notify function returned at TPL " + std::to_string(tpl) + ", not its TPL " +
             std::to_string(event->notifyTpl));
    }
    tpl = saved;
  }
}

size_t Firmware::Impl::PendingCount() const {
  size_t count = 0;
  for (const auto &[notifyTpl, queue] : pending) {
    count += queue.size();
  }
  return count;
}

// The processor's interrupt flag, when the firmware runs on a machine.
// Setting it may take a pending timer interrupt at once.
void Firmware::Impl::SetInterruptFlag(bool on) {
  if (machine != nullptr) {
    machine->GetCpu().SetInterruptsEnabled(on);
  }
}

EFI_TPL Firmware::Impl::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl;
  if (newTpl < tpl) {
    Misuse("RaiseTPL to " + std::to_string(newTpl) + " below the current TPL " + std::to_string(tpl));
    return old;
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    Misuse("RaiseTPL to " + std::to_string(newTpl) + " above TPL_HIGH_LEVEL");
    newTpl = TPL_HIGH_LEVEL;
  }
  // Only the crossing clears the flag; raising from TPL_HIGH_LEVEL to itself writes nothing.
  if (newTpl == TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) {
    SetInterruptFlag(false);
  }
  tpl = newTpl;
  return old;
}

// Below TPL_HIGH_LEVEL the flag is set whatever it was, as UEFI firmware
// does when it restores a level; a timer interrupt taken there dispatches the
// notifications pending above oldTpl itself.
void Firmware::Impl::RestoreInternal(EFI_TPL oldTpl) {
  // Must come before the flag is set. A handler that still found TPL_HIGH_LEVEL here would restore
  // to that level and dispatch nothing.
  tpl = oldTpl;
  if (oldTpl < TPL_HIGH_LEVEL) {
    SetInterruptFlag(true);
  }
  Dispatch(oldTpl);
}

void Firmware::Impl::RestoreTpl(EFI_TPL oldTpl) {
  // Restoring to the current TPL is allowed, and still sets the flag below TPL_HIGH_LEVEL and
  // dispatches.
  if (oldTpl > tpl) {
    Misuse("RestoreTPL to " + std::to_string(oldTpl) + " above the current TPL " + std::to_string(tpl));
    return;
  }
  RestoreInternal(oldTpl);
}

void Firmware::Impl::ProgramTimerDeadline() {
  if (machine != nullptr) {
    machine->GetCpu().SetTimerDeadlineNs(timers.NextDueNs());
  }
}

EFI_STATUS Firmware::Impl::SetTimer(EFI_EVENT event, TimerDelay type, uint64_t triggerTime) {
  EventRecord *record = LiveEvent(event, "SetTimer");
  // The type is range-checked because a caller can pass any integer through the service table. Bad
  // arguments return an error even with no machine attached.
  if (record == nullptr || (record->type & EVT_TIMER) == 0 || type < TimerCancel || type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  if (machine == nullptr) {
    Abort("SetTimer needs the machine's clock: call Firmware::AttachMachine first");
  }
  timers.Set(record, type, triggerTime, machine->GetClock().NowNs());
  ProgramTimerDeadline();
  return EFI_SUCCESS;
}

// The timer interrupt handler, run by the processor with interrupts off.
void Firmware::Impl::TimerInterrupt() {
  ++timerInterrupts;
  // At this level SignalInternal can only queue, so no notify runs until all due events are
  // signalled.
  EFI_TPL interrupted = RaiseTpl(TPL_HIGH_LEVEL);
  for (void *due : timers.TakeDue(machine->GetClock().NowNs())) {
    SignalInternal(static_cast<EventRecord *>(due));
  }
  // Comes before the restore, which turns interrupts on and runs notifies: by then the processor
  // must hold the next due time, not the one just handled.
  ProgramTimerDeadline();
  RestoreInternal(interrupted);
}

uint64_t Firmware::TimerInterrupts() const { return impl_->timerInterrupts; }

bool Firmware::TimerArmed(EFI_EVENT event) const { return impl_->timers.Armed(event); }

EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }
void Firmware::SetTpl(EFI_TPL tpl) { impl_->tpl = tpl; }

// Asks without reporting a misuse, unlike LiveEvent.
bool Firmware::IsEvent(EFI_EVENT event) const {
  return std::any_of(impl_->events.begin(), impl_->events.end(),
                     [&](const auto &record) { return record.get() == event && record->open; });
}

size_t Firmware::OpenEvents() const {
  return std::count_if(impl_->events.begin(), impl_->events.end(), [](const auto &record) { return record->open; });
}

void Firmware::Signal(EFI_EVENT event) {
  EventRecord *record = impl_->LiveEvent(event, "Signal");
  if (record == nullptr) {
    Abort("Signal of something that is not an open event");
  }
  impl_->SignalInternal(record);
}

size_t Firmware::PendingNotifies() const { return impl_->PendingCount(); }

}  // namespace sim
