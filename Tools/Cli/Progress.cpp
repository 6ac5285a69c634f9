#include "Tools/Cli/Progress.h"

#include <string>

namespace errlogsim {

namespace {

// Back to the line's start, and erase to its end.
constexpr char kClearLine[] = "\r\033[K";

}  // namespace

Progress::Progress(std::ostream &err, bool enabled, Clock now)
    : err_(err), enabled_(enabled), now_(std::move(now)), start_(Now()) {}

std::chrono::steady_clock::time_point Progress::Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

void Progress::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const auto now = Now();
  if (now - start_ < kDelay || (shown_ && now - lastShown_ < kInterval)) return;
  err_ << kClearLine << "errlog-sim run: " << done << " of " << total << (total == 1 ? " step" : " steps")
       << std::flush;
  shown_ = true;
  lastShown_ = now;
}

void Progress::Finish() {
  if (!shown_) return;
  err_ << kClearLine << std::flush;
  shown_ = false;
}

}  // namespace errlogsim
