// Named spans of a run: the image entry, each library constructor and the
// service entry (wrapped at link time, Sim/Seam/PhaseWrappers.cpp), and whatever
// a caller marks, such as a scenario's steps. An observer, the event
// recorder, gets every begin and end; with none a phase costs nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sim {

using PhaseObserver = std::function<void(std::string_view name, bool begin)>;
// One observer at a time; empty to remove it.
void SetPhaseObserver(PhaseObserver observer);

// A phase from construction to destruction.
class PhaseScope {
 public:
  explicit PhaseScope(std::string name);
  ~PhaseScope();
  PhaseScope(const PhaseScope &) = delete;
  PhaseScope &operator=(const PhaseScope &) = delete;

 private:
  std::string name_;
};

}  // namespace sim
