// Records everything a simulated board does into one event stream
// (Sim/Recorder/RunEvents.h): the buses' accesses, the interrupt flag, phases, service
// calls, and the bytes every UART put on its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Sim/Firmware/Firmware.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Recorder/RunEvents.h"

namespace sim {

class EventRecorder {
 public:
  // Records from now on. Takes the observer slots of both buses, of the
  // processor's interrupt flag and of the phases, and hooks every service;
  // gives them back when destroyed. The flag changes of taking a timer
  // interrupt and returning from it are not seen (Cpu.h).
  EventRecorder(Machine &machine, Firmware &firmware);
  ~EventRecorder();
  EventRecorder(const EventRecorder &) = delete;
  EventRecorder &operator=(const EventRecorder &) = delete;

  // What was recorded, with the bytes each UART has sent by now (the UARTs
  // brought up to the current time).
  EventLog Take();

 private:
  void Access(BusAccessEvent access);

  Machine &machine_;
  Firmware &firmware_;
  uint64_t startNs_;
  bool interruptsAtStart_;
  uint64_t ioAccessesBefore_;
  uint64_t mmioAccessesBefore_;
  std::vector<Event> events_;
  // Service calls whose status is read from Firmware::CallLog() at the end:
  // (index into events_, index into the call log).
  std::vector<std::pair<size_t, size_t>> calls_;
  std::vector<Firmware::HookId> hooks_;
};

}  // namespace sim
