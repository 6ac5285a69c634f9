#include "Tools/Run/RunPictures.h"

#include <span>

#include "Tools/Writers/TimelineSvg.h"
#include "Tools/Writers/TraceEvents.h"
#include "Tools/Writers/Vcd.h"

namespace errlogsim {

bool WriteRunPictures(const RunPictures &pictures, const sim::EventLog &events, const std::string &title, CliIo &io) {
  bool written = true;
  auto write = [&](const std::optional<std::string> &path, const std::string &text) {
    if (path) written = WriteArgument(io, *path, std::span(text.data(), text.size()), false) && written;
  };
  if (pictures.vcd) {
    // Written as it is made: drawn per access, a long run's file is hundreds of megabytes.
    written =
        WriteArgumentBy(
            io, *pictures.vcd, [&](std::ostream &out) { WriteVcd(events, pictures.vcdEachAccess, out); }, false) &&
        written;
  }
  if (pictures.timeline || pictures.traceEvents) {
    const Timeline timeline = BuildTimeline(events);
    if (pictures.timeline) write(pictures.timeline, TimelineSvg(timeline, title));
    if (pictures.traceEvents)
      write(
          pictures.traceEvents,
          TraceEventsOf(timeline, title).dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  }
  return written;
}

}  // namespace errlogsim
