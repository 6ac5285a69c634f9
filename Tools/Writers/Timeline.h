// A run's events gathered into what a person looks for on a timeline: lanes
// of spans and marks. The timeline picture (Tools/Writers/TimelineSvg.h) and the
// trace-event file (Tools/Writers/TraceEvents.h) both draw it.
//
// Lanes, each present when it has something:
//   phases     the image entry, the constructors, the service entry, the
//              scenario's steps (a repeat as one); a row per nesting depth
//   <uart>     "text": each debug message (the bytes up to a line feed) from
//              its first start bit to its last stop bit, labelled with its
//              text; "wire": bytes back to back as one span; "waits": polls
//              of LSR or MSR in a row, such as a wait for TEMT
//   pci        configuration cycles: CONFIG_ADDRESS and the data accesses
//              after it, labelled bus:device.function and register
//   cmos       an index write and the data accesses after it
//   <device>   any other device: accesses in a row
//   cpu        spans with the interrupt flag clear
//   firmware   marks: protocol installations, marker installations, the
//              other service calls
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Sim/Recorder/RunEvents.h"

namespace errlogsim {

// A moment, and where it falls among the events of the same nanosecond:
// calls that make no port access take no simulated time, and their order
// is all that tells them apart.
struct TimelinePoint {
  uint64_t timeNs;
  size_t order;  // index into the event stream
  bool operator<(const TimelinePoint &other) const {
    return timeNs != other.timeNs ? timeNs < other.timeNs : order < other.order;
  }
  bool operator==(const TimelinePoint &other) const = default;
};

enum class SpanKind { Phase, Message, Wire, Wait, ConfigCycle, Cmos, Access, InterruptsOff };
enum class MarkKind { Protocol, Marker, Service };
// "phase", "message", "wire", "wait", "pci", "cmos", "access", "interrupts";
// "protocol", "marker", "service": the picture's classes, the trace's
// categories.
const char *KindName(SpanKind kind);
const char *KindName(MarkKind kind);

struct TimelineSpan {
  TimelinePoint begin;
  TimelinePoint end;
  SpanKind kind;
  std::string label;
  std::string detail;  // more than the label has room for
};

struct TimelineMark {
  TimelinePoint at;
  MarkKind kind;
  std::string label;
};

// Spans of one row never overlap.
struct TimelineRow {
  std::string name;
  std::vector<TimelineSpan> spans;
  std::vector<TimelineMark> marks;
};

struct TimelineLane {
  std::string name;
  std::vector<TimelineRow> rows;
};

struct Timeline {
  TimelinePoint end;  // the end of the run, or of the last byte on a wire
  std::vector<TimelineLane> lanes;
};

Timeline BuildTimeline(const sim::EventLog &log);

}  // namespace errlogsim
