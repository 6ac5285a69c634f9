#include "Tools/Writers/TimelineSvg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "Tools/Report/TextPieces.h"
#include "Tools/Writers/TimelineAxis.h"

namespace errlogsim {

namespace {

constexpr double kLeft = 170;    // lane names
constexpr double kRight = 260;   // room for the labels of the last items
constexpr double kAxisTop = 48;  // title and tick labels
constexpr double kRowHeight = 20;
constexpr double kLaneGap = 10;
constexpr double kMinSpanPx = 2;
constexpr double kCharPx = 6.1;  // 10 px monospace
constexpr double kTickSpacingPx = 80;
constexpr double kMarkLinePx = 12;
constexpr size_t kMarkLines = 6;

double LabelPx(const std::string &label) { return static_cast<double>(label.size()) * kCharPx; }

std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// As much of `text` as `room` pixels hold, cut with "..."; empty when not
// even a few characters fit.
std::string Fit(const std::string &text, double room) {
  const size_t fits = room <= 0 ? 0 : static_cast<size_t>(room / kCharPx);
  if (fits >= text.size()) return text;
  if (fits < 4) return "";
  return text.substr(0, fits - 3) + "...";
}

class Picture {
 public:
  Picture(const Timeline &timeline, const std::string &title)
      : timeline_(timeline), axis_(timeline, LabelPx), title_(title) {}
  std::string Render();

 private:
  double X(const TimelinePoint &point) const { return kLeft + axis_.X(point); }
  void Axis(double bottom);
  // The label line of each protocol and marker mark, so that labels do not
  // run into each other; kMarkLines for a label that has no room.
  std::vector<size_t> MarkLines(const TimelineRow &row) const;
  double RowHeight(const TimelineRow &row) const;
  void Row(const TimelineRow &row, double top);
  void Text(double x, double y, const std::string &text, const char *style = "label");

  const Timeline &timeline_;
  TimelineAxis axis_;
  std::string title_;
  std::ostringstream body_;
};

void Picture::Text(double x, double y, const std::string &text, const char *style) {
  if (text.empty()) return;
  body_ << "<text class=\"" << style << "\" x=\"" << Num(x) << "\" y=\"" << Num(y) << "\">" << Escape(text)
        << "</text>\n";
}

// Ticks at the boundaries far enough apart for a label, and a shaded slot
// where boundaries share one nanosecond.
void Picture::Axis(double bottom) {
  const std::vector<TimelineAxis::Key> keys = axis_.Keys();
  double lastLabel = -kTickSpacingPx;
  for (size_t i = 0; i < keys.size(); i++) {
    const double x = kLeft + keys[i].x;
    if (i + 1 < keys.size() && keys[i + 1].point.timeNs == keys[i].point.timeNs) {
      body_
          << "<rect class=\"zero\" x=\"" << Num(x) << "\" y=\"" << Num(kAxisTop) << "\" width=\""
          << Num(keys[i + 1].x - keys[i].x) << "\" height=\"" << Num(bottom - kAxisTop)
          << "\"><title>no simulated time passes here: calls that make no port access, in their order</title></rect>\n";
    }
    const bool label = x - lastLabel >= kTickSpacingPx && (i == 0 || keys[i].point.timeNs != keys[i - 1].point.timeNs);
    body_ << "<line class=\"tick\" x1=\"" << Num(x) << "\" y1=\"" << Num(kAxisTop - (label ? 6 : 3)) << "\" x2=\""
          << Num(x) << "\" y2=\"" << Num(kAxisTop) << "\"/>\n";
    if (label) {
      Text(x, kAxisTop - 9, FormatNs(keys[i].point.timeNs), "tick-label");
      lastLabel = x;
    }
  }
  body_ << "<line class=\"axis\" x1=\"" << Num(kLeft) << "\" y1=\"" << Num(kAxisTop) << "\" x2=\""
        << Num(kLeft + axis_.Width()) << "\" y2=\"" << Num(kAxisTop) << "\"/>\n";
}

void Picture::Row(const TimelineRow &row, double top) {
  for (size_t i = 0; i < row.spans.size(); i++) {
    const TimelineSpan &span = row.spans[i];
    const double x = X(span.begin);
    const double width = std::max(kMinSpanPx, X(span.end) - x);
    const bool message = span.kind == SpanKind::Message;
    const double barTop = message ? top + kRowHeight - 7 : top + 2;
    const double barHeight = message ? 4 : kRowHeight - 4;
    body_ << "<rect x=\"" << Num(x) << "\" y=\"" << Num(barTop) << "\" width=\"" << Num(width) << "\" height=\""
          << Num(barHeight) << "\" class=\"" << KindName(span.kind) << "\"><title>" << Escape(span.detail)
          << "</title></rect>\n";
    // A message's text may run on over the empty wire up to the next one.
    const double next = i + 1 < row.spans.size() ? X(row.spans[i + 1].begin) : kLeft + axis_.Width() + kRight;
    if (message) {
      Text(x, top + kRowHeight - 9, Fit(span.label, next - x - 4), "message-text");
    } else {
      Text(x + 2, top + kRowHeight - 6, Fit(span.label, width - 4), "inside");
    }
  }
  const std::vector<size_t> lines = MarkLines(row);
  for (size_t i = 0; i < row.marks.size(); i++) {
    const TimelineMark &mark = row.marks[i];
    const double x = X(mark.at);
    if (mark.kind == MarkKind::Service) {
      body_ << "<line class=\"service\" x1=\"" << Num(x) << "\" y1=\"" << Num(top + 2) << "\" x2=\"" << Num(x)
            << "\" y2=\"" << Num(top + 8) << "\"><title>" << Escape(mark.label) << "</title></line>\n";
      continue;
    }
    body_ << "<path class=\"" << KindName(mark.kind) << "\" d=\"M" << Num(x - 5) << " " << Num(top + 2)
          << " h10 l-5 8 z\"><title>" << Escape(mark.label) << "</title></path>\n";
    if (lines[i] < kMarkLines) Text(x + 6, top + kRowHeight - 4 + lines[i] * kMarkLinePx, mark.label, "mark");
  }
}

std::vector<size_t> Picture::MarkLines(const TimelineRow &row) const {
  std::vector<size_t> lines(row.marks.size(), kMarkLines);
  std::vector<double> free(kMarkLines, 0);
  for (size_t i = 0; i < row.marks.size(); i++) {
    if (row.marks[i].kind == MarkKind::Service) continue;
    const double x = X(row.marks[i].at) + 6;
    for (size_t line = 0; line < kMarkLines; line++) {
      if (free[line] <= x) {
        lines[i] = line;
        free[line] = x + LabelPx(row.marks[i].label) + 8;
        break;
      }
    }
  }
  return lines;
}

double Picture::RowHeight(const TimelineRow &row) const {
  size_t used = 0;
  for (size_t line : MarkLines(row)) {
    if (line < kMarkLines) used = std::max(used, line + 1);
  }
  return kRowHeight + static_cast<double>(used > 1 ? used - 1 : 0) * kMarkLinePx;
}

std::string Picture::Render() {
  double y = kAxisTop + 6;
  std::ostringstream lanes;
  struct Placed {
    const TimelineRow *row;
    double top;
  };
  std::vector<Placed> rows;
  for (const TimelineLane &lane : timeline_.lanes) {
    const double laneTop = y;
    std::vector<double> rowTops;
    for (const TimelineRow &row : lane.rows) {
      rows.push_back({&row, y});
      rowTops.push_back(y);
      y += RowHeight(row);
    }
    lanes << "<rect class=\"lane\" x=\"0\" y=\"" << Num(laneTop - 2) << "\" width=\""
          << Num(kLeft + axis_.Width() + kRight) << "\" height=\"" << Num(y - laneTop + 4) << "\"/>\n";
    lanes << "<text class=\"lane-name\" x=\"6\" y=\"" << Num(laneTop + 14) << "\">" << Escape(lane.name) << "</text>\n";
    for (size_t r = 0; r < lane.rows.size(); r++) {
      lanes << "<text class=\"row-name\" x=\"" << Num(kLeft - 6) << "\" y=\"" << Num(rowTops[r] + 14) << "\">"
            << Escape(lane.rows[r].name) << "</text>\n";
    }
    y += kLaneGap;
  }
  Axis(y);
  // Protocol and marker installations across every lane.
  for (const Placed &placed : rows) {
    for (const TimelineMark &mark : placed.row->marks) {
      if (mark.kind == MarkKind::Service) continue;
      body_ << "<line class=\"guide\" x1=\"" << Num(X(mark.at)) << "\" y1=\"" << Num(kAxisTop) << "\" x2=\""
            << Num(X(mark.at)) << "\" y2=\"" << Num(y) << "\"/>\n";
    }
  }
  for (const Placed &placed : rows) Row(*placed.row, placed.top);
  // Whole pixels, as a renderer makes them.
  const double height = std::ceil(y + 30);
  const double width = std::ceil(kLeft + axis_.Width() + kRight);

  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(width) << "\" height=\"" << Num(height)
      << "\" viewBox=\"0 0 " << Num(width) << " " << Num(height) << "\">\n"
      << "<style>\n"
      << "text { font-family: 'DejaVu Sans Mono', monospace; font-size: 10px; fill: #222; }\n"
      << ".title { font-size: 13px; font-weight: bold; } .lane-name { font-size: 12px; font-weight: bold; }\n"
      << ".row-name { text-anchor: end; fill: #666; } .tick-label { text-anchor: middle; fill: #444; }\n"
      << ".inside { fill: #fff; } .lane { fill: #f4f4f4; } .zero { fill: #fff3c4; }\n"
      << ".axis, .tick { stroke: #444; } .guide { stroke: #999; stroke-dasharray: 2 3; }\n"
      << ".service { stroke: #666; } .protocol { fill: #1f77b4; } .marker { fill: #ff7f0e; }\n"
      << ".phase { fill: #4c72b0; } .message { fill: #55a868; } .wire { fill: #8172b2; } .wait { fill: #c44e52; }\n"
      << ".pci { fill: #dd8452; } .cmos { fill: #937860; } .access { fill: #8c8c8c; } .interrupts { fill: #da8bc3; }\n"
      << "</style>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg << "<text class=\"title\" x=\"6\" y=\"16\">" << Escape(title_) << "</text>\n";
  svg << lanes.str() << body_.str();
  svg << "<text x=\"6\" y=\"" << Num(height - 10) << "\">"
      << Escape(
             "Simulated time across, compressed: a stretch of d ns between two boundaries is 4 + 14*log2(1 + d/1000) "
             "px; "
             "shaded slots take no simulated time. Blue: protocol installed; orange: marker installed.")
      << "</text>\n";
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace

std::string TimelineSvg(const Timeline &timeline, const std::string &title) {
  return Picture(timeline, title).Render();
}

}  // namespace errlogsim
