// The trace of a run: every port and MMIO access, or only those of the
// devices --trace names, each with its place among all of them. It is read
// from the run's event stream, where a poll loop's identical accesses are
// one event, and written access by access: a wait on a stuck UART is a
// million entries, too many to hold as JSON or text.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sim/Recorder/RunEvents.h"
#include "Sim/Machine/IoBus.h"
#include "Sim/Machine/MmioBus.h"

namespace errlogsim {

// A name in --trace's list that no device of the board has.
class TraceFilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name that selects the accesses no device answered.
inline constexpr char kUnclaimedDevice[] = "unclaimed";

// Throws TraceFilterError for a name in `devices` that is neither a device
// of either bus (as the report's access counts name them) nor "unclaimed".
void CheckTraceDevices(const sim::IoBus &io, const sim::MmioBus &mmio, const std::vector<std::string> &devices);

class RunTrace {
 public:
  // `devices` empty: every access. `events` must outlive the trace.
  RunTrace(const sim::EventLog &events, std::vector<std::string> devices)
      : events_(events), devices_(std::move(devices)) {}

  // {"io": [...], "mmio": [...]} as the JSON report's member at depth 1,
  // laid out as the rest of the report (two spaces a level).
  void WriteJson(std::ostream &out) const;
  // "Port access trace:", a line per access, and "MMIO access trace:" when
  // there was one.
  void WriteText(std::ostream &out) const;

 private:
  struct Access {
    uint64_t index;  // among all of its bus's accesses
    uint64_t timeNs;
    const sim::BusAccessEvent *event;
  };
  // Calls `each` for every selected access of one bus, in order.
  template <typename Each>
  void ForEach(bool mmio, Each each) const;

  const sim::EventLog &events_;
  std::vector<std::string> devices_;
};

}  // namespace errlogsim
