// The files `run` writes from its events besides the report: the waveform
// (--vcd), the timeline picture (--timeline) and the trace-event file
// (--trace-events).
#pragma once

#include <optional>
#include <string>

#include "Sim/Recorder/RunEvents.h"
#include "Tools/Cli/CliIo.h"

namespace errlogsim {

struct RunPictures {
  std::optional<std::string> vcd;
  std::optional<std::string> timeline;
  std::optional<std::string> traceEvents;
  bool vcdEachAccess = false;  // a strobe pulse per access, not per run of identical ones
  bool Wanted() const { return vcd || timeline || traceEvents; }
};

// Writes each file asked for ("-": standard output); false after one line
// on stderr for each file that could not be written. `title` heads the
// picture and names the trace.
bool WriteRunPictures(const RunPictures &pictures, const sim::EventLog &events, const std::string &title, CliIo &io);

}  // namespace errlogsim
