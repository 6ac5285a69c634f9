// What a run did, as one stream of events in time order: the event
// recorder (Sim/Recorder/EventRecorder.h) makes it, and each writer (a waveform, a
// timeline picture, a trace-event file) reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Sim/Machine/Uart16550.h"
#include "Uefi.h"

namespace sim {

// A port or MMIO access, from its start to the end of its cost; or `count`
// identical accesses back to back (a poll loop), the k-th from
// timeNs + k * costNs.
struct BusAccessEvent {
  uint64_t timeNs;
  uint64_t costNs;
  uint64_t count;
  std::string device;  // the claim that answered; empty when none did
  bool mmio;
  uint64_t address;  // port or memory address
  uint64_t offset;   // into the device's claim
  unsigned width;    // bytes
  bool write;
  uint32_t value;          // written, or read back
  bool interruptsEnabled;  // the processor's interrupt flag during the access
  uint64_t EndNs() const { return timeNs + count * costNs; }
};

// A write of the processor's interrupt flag (cli, sti, the TPL crossing
// TPL_HIGH_LEVEL), also when it leaves the flag as it was.
struct InterruptFlagEvent {
  uint64_t timeNs;
  bool enabled;
};

// A named span begins or ends (Sim/Recorder/Phases.h).
struct PhaseEvent {
  uint64_t timeNs;
  std::string name;
  bool begin;
};

// A boot or runtime service call, when it was made, and what it returned.
struct ServiceCallEvent {
  uint64_t timeNs;
  std::string service;
  std::optional<EFI_GUID> guid;  // the first GUID the call names
  EFI_STATUS status;
};

// A byte on a UART's transmit line, from its start bit to the end of its
// stop bits.
struct UartByteEvent {
  uint64_t timeNs;  // the start bit
  std::string device;
  Uart16550::WireByte byte;
};

using Event = std::variant<BusAccessEvent, InterruptFlagEvent, PhaseEvent, ServiceCallEvent, UartByteEvent>;

uint64_t TimeOf(const Event &event);

struct EventLog {
  // Ordered by time; events of the same nanosecond in the order they
  // happened, a UART's bytes after the accesses of their nanosecond.
  std::vector<Event> events;
  uint64_t endNs = 0;  // when the recording was taken
  // Each bus's accesses before the recording began: the place of its first
  // recorded access among all of that bus's.
  uint64_t ioAccessesBefore = 0;
  uint64_t mmioAccessesBefore = 0;
  bool interruptsEnabledAtStart = false;
  // Every device on the buses by name, accessed or not, and the UARTs among
  // them with their register stride.
  std::vector<std::string> devices;
  struct Uart {
    std::string device;
    unsigned stride;
  };
  std::vector<Uart> uarts;
};

}  // namespace sim
