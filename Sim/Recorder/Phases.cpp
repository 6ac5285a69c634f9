#include "Sim/Recorder/Phases.h"

#include <utility>

namespace sim {

namespace {

PhaseObserver &Observer() {
  static PhaseObserver observer;
  return observer;
}

}  // namespace

void SetPhaseObserver(PhaseObserver observer) { Observer() = std::move(observer); }

PhaseScope::PhaseScope(std::string name) : name_(std::move(name)) {
  if (Observer()) Observer()(name_, true);
}

PhaseScope::~PhaseScope() {
  if (Observer()) Observer()(name_, false);
}

}  // namespace sim
