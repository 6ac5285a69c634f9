// The time axis of the timeline picture. Simulated time runs from left to
// right, compressed: the boundaries of phases and debug messages and the
// protocol and marker installations cut it into stretches, and a stretch of
// d nanoseconds is 4 + 14 * log2(1 + d / 1000) pixels wide (18 px for 1 us,
// 143 px for 1 ms, 237 px for 100 ms), so that a few microseconds of
// constructor stay readable beside milliseconds of a UART draining. Several
// boundaries in one nanosecond (calls that make no port access take no
// simulated time) get a slot of 10 px each, in the order they happened.
// A phase gets room for its label, up to 120 px, its stretches widened
// evenly. Within a stretch time runs linearly. A picture wider than 6000 px
// is scaled down to that as a whole.
#pragma once

#include <string>
#include <vector>

#include "Tools/Writers/Timeline.h"

namespace errlogsim {

class TimelineAxis {
 public:
  static constexpr double kZeroTimeSlotPx = 10;
  static constexpr double kMaxWidthPx = 6000;
  static constexpr double kMaxLabelRoomPx = 120;

  // `labelPx` gives the pixels a label takes.
  TimelineAxis(const Timeline &timeline, double (*labelPx)(const std::string &label));

  double Width() const { return x_.back(); }
  double X(const TimelinePoint &point) const;

  struct Key {
    TimelinePoint point;
    double x;
  };
  // The boundaries in order, from the start to the end.
  std::vector<Key> Keys() const;

 private:
  size_t Index(const TimelinePoint &key) const;

  std::vector<TimelinePoint> keys_;
  std::vector<double> x_;
};

}  // namespace errlogsim
