// The timeline of a run (Tools/Writers/Timeline.h) in the Chrome trace-event format
// that Perfetto and chrome://tracing read: one JSON object whose
// "traceEvents" hold a complete event ("ph": "X", with "dur") per span and
// an instant event ("ph": "i") per mark, times in microseconds of simulated
// time. Process 1 is the run; each row of the timeline is a thread of its
// own, named by "thread_name" metadata events, except the phases, which
// share one thread so that they nest.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Tools/Writers/Timeline.h"

namespace errlogsim {

nlohmann::ordered_json TraceEventsOf(const Timeline &timeline, const std::string &title);

}  // namespace errlogsim
