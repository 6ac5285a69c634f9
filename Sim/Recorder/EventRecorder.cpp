#include "Sim/Recorder/EventRecorder.h"

#include <algorithm>

#include "Sim/Recorder/Phases.h"

namespace sim {

uint64_t TimeOf(const Event &event) {
  return std::visit([](const auto &e) { return e.timeNs; }, event);
}

EventRecorder::EventRecorder(Machine &machine, Firmware &firmware)
    : machine_(machine),
      firmware_(firmware),
      startNs_(machine.GetClock().NowNs()),
      interruptsAtStart_(machine.GetCpu().InterruptsEnabled()),
      ioAccessesBefore_(machine.GetIoBus().TotalAccesses()),
      mmioAccessesBefore_(machine.GetMmioBus().TotalAccesses()) {
  Clock &clock = machine.GetClock();
  machine.GetIoBus().SetObserver([this, &clock](const IoAccess &a) {
    Access(BusAccessEvent{a.timeNs, clock.NowNs() - a.timeNs, 1, std::string(a.device), false, a.port, a.offset,
                          a.width, a.write, a.value, a.interruptsEnabled});
  });
  machine.GetMmioBus().SetObserver([this, &clock](const MmioAccess &a) {
    Access(BusAccessEvent{a.timeNs, clock.NowNs() - a.timeNs, 1, std::string(a.device), true, a.address, a.offset, 1,
                          a.write, a.value, a.interruptsEnabled});
  });
  machine.GetCpu().SetInterruptFlagObserver([this, &clock](bool enabled) {
    // Made in place: g++ 12 at -O3 takes a moved temporary for one whose
    // BusAccessEvent may be uninitialised (-Wmaybe-uninitialized).
    events_.emplace_back(std::in_place_type<InterruptFlagEvent>, InterruptFlagEvent{clock.NowNs(), enabled});
  });
  SetPhaseObserver([this, &clock](std::string_view name, bool begin) {
    events_.push_back(PhaseEvent{clock.NowNs(), std::string(name), begin});
  });
  for (const std::string &service : Firmware::ServiceNames()) {
    hooks_.push_back(firmware.OnCall(service, [this, &clock](const ServiceCall &call) {
      // The call is logged before its hooks run.
      calls_.emplace_back(events_.size(), firmware_.CallLog().size() - 1);
      std::optional<EFI_GUID> guid;
      if (call.guid) guid = *call.guid;
      events_.push_back(ServiceCallEvent{clock.NowNs(), std::string(call.service), guid, EFI_SUCCESS});
    }));
  }
}

// A poll loop makes a million accesses a second of simulated time: one
// that repeats the previous access right after it counts in that event.
void EventRecorder::Access(BusAccessEvent access) {
  if (!events_.empty()) {
    auto *last = std::get_if<BusAccessEvent>(&events_.back());
    if (last && access.timeNs == last->EndNs() && access.costNs == last->costNs && access.device == last->device &&
        access.mmio == last->mmio && access.address == last->address && access.width == last->width &&
        access.write == last->write && access.value == last->value &&
        access.interruptsEnabled == last->interruptsEnabled) {
      last->count++;
      return;
    }
  }
  events_.push_back(std::move(access));
}

EventRecorder::~EventRecorder() {
  machine_.GetIoBus().SetObserver({});
  machine_.GetMmioBus().SetObserver({});
  machine_.GetCpu().SetInterruptFlagObserver({});
  SetPhaseObserver({});
  for (Firmware::HookId hook : hooks_) firmware_.RemoveHook(hook);
}

EventLog EventRecorder::Take() {
  EventLog log;
  log.endNs = machine_.GetClock().NowNs();
  log.interruptsEnabledAtStart = interruptsAtStart_;
  log.ioAccessesBefore = ioAccessesBefore_;
  log.mmioAccessesBefore = mmioAccessesBefore_;
  log.events = events_;
  const std::vector<CallRecord> &callLog = firmware_.CallLog();
  for (const auto &[event, record] : calls_) {
    if (record < callLog.size()) std::get<ServiceCallEvent>(log.events[event]).status = callLog[record].status;
  }
  for (const Machine::NamedUart &uart : machine_.Uarts()) {
    log.uarts.push_back({uart.name, uart.uart->Stride()});
    for (const Uart16550::WireByte &byte : uart.uart->Wire()) {
      if (byte.startNs >= startNs_) log.events.push_back(UartByteEvent{byte.startNs, uart.name, byte});
    }
  }
  std::stable_sort(log.events.begin(), log.events.end(),
                   [](const Event &a, const Event &b) { return TimeOf(a) < TimeOf(b); });
  log.devices = machine_.GetIoBus().DeviceNames();
  for (const std::string &name : machine_.GetMmioBus().DeviceNames()) {
    if (std::find(log.devices.begin(), log.devices.end(), name) == log.devices.end()) log.devices.push_back(name);
  }
  return log;
}

}  // namespace sim
