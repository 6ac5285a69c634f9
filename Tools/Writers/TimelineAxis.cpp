#include "Tools/Writers/TimelineAxis.h"

#include <algorithm>
#include <cmath>

namespace errlogsim {

namespace {

double StretchPx(uint64_t ns) {
  if (ns == 0) return TimelineAxis::kZeroTimeSlotPx;
  return 4 + 14 * std::log2(1 + static_cast<double>(ns) / 1000);
}

}  // namespace

TimelineAxis::TimelineAxis(const Timeline &timeline, double (*labelPx)(const std::string &label)) {
  keys_.push_back({0, 0});
  keys_.push_back(timeline.end);
  for (const TimelineLane &lane : timeline.lanes) {
    for (const TimelineRow &row : lane.rows) {
      for (const TimelineSpan &span : row.spans) {
        if (span.kind == SpanKind::Phase || span.kind == SpanKind::Message) {
          keys_.push_back(span.begin);
          keys_.push_back(span.end);
        }
      }
      for (const TimelineMark &mark : row.marks) {
        if (mark.kind != MarkKind::Service) keys_.push_back(mark.at);
      }
    }
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  std::vector<double> stretch(keys_.size(), 0);
  for (size_t i = 1; i < keys_.size(); i++) stretch[i] = StretchPx(keys_[i].timeNs - keys_[i - 1].timeNs);
  for (const TimelineLane &lane : timeline.lanes) {
    for (const TimelineRow &row : lane.rows) {
      for (const TimelineSpan &span : row.spans) {
        if (span.kind != SpanKind::Phase) continue;
        const size_t begin = Index(span.begin), end = Index(span.end);
        double room = 0;
        for (size_t i = begin + 1; i <= end; i++) room += stretch[i];
        const double wanted = std::min(kMaxLabelRoomPx, labelPx(span.label) + 6);
        if (end > begin && room < wanted) {
          for (size_t i = begin + 1; i <= end; i++) stretch[i] += (wanted - room) / static_cast<double>(end - begin);
        }
      }
    }
  }
  x_.push_back(0);
  for (size_t i = 1; i < keys_.size(); i++) x_.push_back(x_.back() + stretch[i]);
  if (x_.back() > kMaxWidthPx) {
    const double scale = kMaxWidthPx / x_.back();
    for (double &x : x_) x *= scale;
  }
}

size_t TimelineAxis::Index(const TimelinePoint &point) const {
  return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), point) - keys_.begin());
}

double TimelineAxis::X(const TimelinePoint &point) const {
  auto after = std::upper_bound(keys_.begin(), keys_.end(), point);
  if (after == keys_.begin()) return 0;
  if (after == keys_.end()) return x_.back();
  const size_t i = static_cast<size_t>(after - keys_.begin()) - 1;
  const TimelinePoint &from = keys_[i], &to = keys_[i + 1];
  double fraction = 0;
  if (to.timeNs != from.timeNs) {
    fraction = static_cast<double>(point.timeNs - from.timeNs) / static_cast<double>(to.timeNs - from.timeNs);
  } else if (to.order != from.order) {
    fraction = static_cast<double>(point.order - from.order) / static_cast<double>(to.order - from.order);
  }
  return x_[i] + fraction * (x_[i + 1] - x_[i]);
}

std::vector<TimelineAxis::Key> TimelineAxis::Keys() const {
  std::vector<Key> keys;
  for (size_t i = 0; i < keys_.size(); i++) keys.push_back({keys_[i], x_[i]});
  return keys;
}

}  // namespace errlogsim
