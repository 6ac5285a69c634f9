// What the timeline of a run holds, the trace-event file against its
// format, and the compressed time axis. The waveform and the rendered
// picture are read back by sigrok-cli and rsvg-convert (Tests/Tools/Pictures/).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Run/Runner.h"
#include "Tools/Scenario/Scenario.h"
#include "Tools/Writers/Timeline.h"
#include "Tools/Writers/TimelineAxis.h"

namespace {

using errlogsim::MarkKind;
using errlogsim::Timeline;
using errlogsim::TimelineLane;
using errlogsim::TimelinePoint;
using errlogsim::TimelineRow;
using errlogsim::TimelineSpan;

Timeline DefaultRunTimeline() {
  errlogsim::Scenario scenario = errlogsim::ParseScenario(errlogsim::DefaultScenarioText(), "default");
  errlogsim::RunOutcome outcome = errlogsim::RunScenario(scenario, {.trace = false, .recordEvents = true});
  EXPECT_TRUE(outcome.events.has_value());
  return errlogsim::BuildTimeline(*outcome.events);
}

const TimelineLane *Lane(const Timeline &timeline, const std::string &name) {
  for (const TimelineLane &lane : timeline.lanes) {
    if (lane.name == name) return &lane;
  }
  return nullptr;
}

std::vector<std::string> Labels(const TimelineRow &row) {
  std::vector<std::string> labels;
  for (const TimelineSpan &span : row.spans) labels.push_back(span.label);
  return labels;
}

const TimelineSpan *Span(const TimelineRow &row, const std::string &label) {
  for (const TimelineSpan &span : row.spans) {
    if (span.label == label) return &span;
  }
  return nullptr;
}

// The phases come from the link-time wrappers of the driver's functions and
// from the runner; the marks from the firmware's calls; the messages from
// the bytes on the wire.
TEST(ErrlogSimTimeline, DefaultRunShowsPhasesMessagesAndInstallations) {
  const Timeline timeline = DefaultRunTimeline();
  const TimelineLane *phases = Lane(timeline, "phases");
  ASSERT_TRUE(phases);
  ASSERT_EQ(phases->rows.size(), 3u);
  EXPECT_EQ(Labels(phases->rows[0]),
            (std::vector<std::string>{"ModuleEntryPoint", "steps[0] repeat", "steps[1] SignalErrorLog",
                                      "steps[2] AcquireErrorLog", "steps[3] GetDebugMask", "steps[4] SetDebugMask",
                                      "steps[5] GetDebugMask"}));
  EXPECT_EQ(Labels(phases->rows[1]), (std::vector<std::string>{"RunLibraryConstructors", "ErrorLogServiceEntry"}));
  EXPECT_EQ(
      Labels(phases->rows[2]),
      (std::vector<std::string>{"DebugPrintLevelConstructor", "DebugOutputConstructor", "BootServicesTableConstructor",
                                "AcpiTimerConstructor", "RuntimeServicesTableConstructor", "HobListConstructor"}));
  for (const TimelineRow &row : phases->rows) {
    for (size_t i = 0; i < row.spans.size(); i++) {
      EXPECT_FALSE(row.spans[i].end < row.spans[i].begin) << row.spans[i].label;
      if (i > 0) EXPECT_FALSE(row.spans[i].begin < row.spans[i - 1].end) << row.spans[i].label << " overlaps";
    }
  }

  const std::string entry = "*****************************DXE Error Log Driver Entry*********************";
  const std::string exit = "*****************************DXE Error Log Driver Exit*********************";
  for (const char *uart : {"uart0", "uart1"}) {
    SCOPED_TRACE(uart);
    const TimelineLane *lane = Lane(timeline, uart);
    ASSERT_TRUE(lane);
    ASSERT_EQ(lane->rows.size(), 3u);
    EXPECT_EQ(Labels(lane->rows[0]), (std::vector<std::string>{entry, exit}));
    uint64_t bytes = 0;
    for (const TimelineSpan &run : lane->rows[1].spans) bytes += std::stoull(run.label);
    EXPECT_EQ(bytes, 155u);
    // The driver waits for TEMT before each chunk.
    EXPECT_GE(lane->rows[2].spans.size(), 10u);
  }

  const TimelineLane *firmware = Lane(timeline, "firmware");
  ASSERT_TRUE(firmware);
  std::map<MarkKind, std::vector<std::string>> marks;
  std::map<std::string, TimelinePoint> at;
  for (const auto &mark : firmware->rows[0].marks) {
    marks[mark.kind].push_back(mark.label);
    at.emplace(mark.label, mark.at);
  }
  EXPECT_EQ(marks[MarkKind::Protocol],
            (std::vector<std::string>{"EFI_DEBUG_MASK_PROTOCOL", "ErrorLogAddProtocol", "ErrorLogAcquireProtocol"}));
  EXPECT_EQ(marks[MarkKind::Marker],
            (std::vector<std::string>{"ErrorLogInstalledMarker", "ErrorLogFullMarker", "ErrorLogSignalMarker"}));
  // Each installation falls in the phase that made it, though the steps
  // take no simulated time.
  const std::pair<const char *, const char *> madeIn[] = {
      {"EFI_DEBUG_MASK_PROTOCOL", "DebugPrintLevelConstructor"},
      {"ErrorLogInstalledMarker", "ErrorLogServiceEntry"},
      {"ErrorLogFullMarker", "steps[0] repeat"},
      {"ErrorLogSignalMarker", "steps[1] SignalErrorLog"},
  };
  for (const auto &[mark, phase] : madeIn) {
    const TimelineSpan *span = nullptr;
    for (const TimelineRow &row : phases->rows) span = span ? span : Span(row, phase);
    ASSERT_TRUE(span) << phase;
    EXPECT_TRUE(span->begin < at.at(mark) && at.at(mark) < span->end) << mark << " outside " << phase;
  }
}

TEST(ErrlogSimTimeline, TraceEventFileFollowsTheFormat) {
  errlogsimtest::TempDir temp;
  const std::string path = temp.Path("trace.json");
  errlogsimtest::CliResult result =
      errlogsimtest::RunCli({"run", errlogsimtest::Example("stuck-uart-and-faults.json"), "--trace-events", path});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json trace = nlohmann::json::parse(errlogsimtest::ReadFile(path));
  ASSERT_TRUE(trace["traceEvents"].is_array());
  std::map<int, std::vector<std::pair<double, double>>> spans;  // per tid: ts, end
  std::map<int, std::string> threads;
  std::map<std::string, int> phases;
  for (const nlohmann::json &event : trace["traceEvents"]) {
    for (const char *field : {"name", "ph", "ts", "pid", "tid"}) ASSERT_TRUE(event.contains(field)) << event.dump();
    ASSERT_TRUE(event["name"].is_string() && event["ts"].is_number() && event["pid"].is_number_integer() &&
                event["tid"].is_number_integer())
        << event.dump();
    const std::string ph = event["ph"];
    const int tid = event["tid"];
    if (ph == "M") {
      if (event["name"] == "thread_name") threads[tid] = event["args"]["name"];
    } else if (ph == "X") {
      ASSERT_TRUE(event["dur"].is_number() && event["dur"].get<double>() >= 0) << event.dump();
      spans[tid].emplace_back(event["ts"].get<double>(), event["ts"].get<double>() + event["dur"].get<double>());
      if (event["cat"] == "phase") phases[event["name"]]++;
    } else {
      ASSERT_EQ(ph, "i") << event.dump();
      ASSERT_EQ(event["s"], "t") << event.dump();
    }
  }
  // Complete events of one thread nest or follow each other, as a viewer
  // stacks them.
  for (auto &[tid, list] : spans) {
    EXPECT_TRUE(threads.contains(tid)) << "thread " << tid << " has no name";
    std::sort(list.begin(), list.end(),
              [](auto a, auto b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    std::vector<double> open;
    for (const auto &[begin, end] : list) {
      while (!open.empty() && open.back() <= begin) open.pop_back();
      if (!open.empty()) EXPECT_LE(end, open.back() + 1e-6) << threads[tid] << ": a span at " << begin << " overlaps";
      open.push_back(end);
    }
  }
  EXPECT_EQ(phases["ModuleEntryPoint"], 1);
  EXPECT_EQ(phases["HobListConstructor"], 1);
  EXPECT_EQ(phases["steps[0] repeat"], 1);
}

// Boundaries in one nanosecond each get a slot in their order; long
// stretches are compressed, short ones stay visible.
TEST(ErrlogSimTimeline, AxisGivesSameTimeBoundariesSlotsAndCompressesLongStretches) {
  auto phase = [](uint64_t begin, size_t beginOrder, uint64_t end, size_t endOrder) {
    return TimelineSpan{{begin, beginOrder}, {end, endOrder}, errlogsim::SpanKind::Phase, "", ""};
  };
  Timeline timeline;
  timeline.end = {2'001'000, 9};
  timeline.lanes.push_back(
      {"phases",
       {{"depth 0",
         {phase(0, 0, 1000, 1), phase(1000, 2, 1000, 3), phase(1000, 4, 1000, 5), phase(1'001'000, 6, 2'001'000, 7)},
         {}}}});
  const errlogsim::TimelineAxis axis(timeline, [](const std::string &) { return 0.0; });
  const double microsecond = axis.X({1000, 1}) - axis.X({0, 0});
  EXPECT_GT(microsecond, 10);
  EXPECT_DOUBLE_EQ(axis.X({1000, 3}) - axis.X({1000, 2}), errlogsim::TimelineAxis::kZeroTimeSlotPx);
  EXPECT_LT(axis.X({1000, 4}), axis.X({1000, 5}));
  const double millisecond = axis.X({2'001'000, 7}) - axis.X({1'001'000, 6});
  EXPECT_GT(millisecond, microsecond);
  EXPECT_LT(millisecond, 20 * microsecond);
  // Inside a stretch, time runs linearly.
  EXPECT_NEAR(axis.X({1'501'000, 7}), (axis.X({1'001'000, 6}) + axis.X({2'001'000, 7})) / 2, 1e-9);
}

}  // namespace
