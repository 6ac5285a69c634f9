#include "Tools/Writers/TraceEvents.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

constexpr int kPid = 1;

double Micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

json Metadata(const char *name, int tid, json args) {
  return {{"name", name}, {"ph", "M"}, {"ts", 0}, {"pid", kPid}, {"tid", tid}, {"args", std::move(args)}};
}

}  // namespace

json TraceEventsOf(const Timeline &timeline, const std::string &title) {
  json events = json::array();
  events.push_back(Metadata("process_name", 0, {{"name", title}}));
  int tid = 0;
  for (const TimelineLane &lane : timeline.lanes) {
    const bool phases = lane.name == "phases";
    for (const TimelineRow &row : lane.rows) {
      if (!phases || &row == &lane.rows.front()) {
        ++tid;
        events.push_back(Metadata("thread_name", tid, {{"name", phases ? lane.name : lane.name + " " + row.name}}));
        events.push_back(Metadata("thread_sort_index", tid, {{"sort_index", tid}}));
      }
      for (const TimelineSpan &span : row.spans) {
        events.push_back({{"name", span.label},
                          {"cat", KindName(span.kind)},
                          {"ph", "X"},
                          {"ts", Micros(span.begin.timeNs)},
                          {"dur", Micros(span.end.timeNs - span.begin.timeNs)},
                          {"pid", kPid},
                          {"tid", tid},
                          {"args", {{"detail", span.detail}}}});
      }
      for (const TimelineMark &mark : row.marks) {
        events.push_back({{"name", mark.label},
                          {"cat", KindName(mark.kind)},
                          {"ph", "i"},
                          {"s", "t"},
                          {"ts", Micros(mark.at.timeNs)},
                          {"pid", kPid},
                          {"tid", tid}});
      }
    }
  }
  return {{"displayTimeUnit", "ns"}, {"traceEvents", events}};
}

}  // namespace errlogsim
