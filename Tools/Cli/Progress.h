// The progress of a long run on a terminal: "steps done of total" on one
// line of standard error, shown once the run has taken a second of real
// time, redrawn at most ten times a second, and cleared at the end. Nothing
// is written when the display is off (standard error is no terminal, or the
// output is for a program).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>

namespace errlogsim {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kDelay{1000};
  static constexpr std::chrono::milliseconds kInterval{100};

  // The run starts now.
  Progress(std::ostream &err, bool enabled, Clock now = nullptr);
  ~Progress() { Finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void Update(uint64_t done, uint64_t total);
  // Clears the line, if one was shown.
  void Finish();

 private:
  std::chrono::steady_clock::time_point Now() const;

  std::ostream &err_;
  bool enabled_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_;
  bool shown_ = false;
};

}  // namespace errlogsim
