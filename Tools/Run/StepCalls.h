// Taking a scenario's steps on a booted (or not yet booted) board: the
// driver's calls, and the changes of the machine and the firmware between
// them. Each step gives back the JSON of what it did and what came of it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Machine/PciHost.h"
#include "Sim/Testbed.h"
#include "Tools/Scenario/Step.h"

namespace errlogsim {

// The faults armed so far, each with its id, for the report.
using ArmedFaults = std::vector<std::pair<sim::Fault, sim::Firmware::FaultId>>;

class StepCalls {
 public:
  // `pci` may be null: the board has no PCI host.
  StepCalls(sim::Testbed &bed, std::shared_ptr<sim::PciHost> pci, ArmedFaults &faults)
      : bed_(bed), pci_(std::move(pci)), faults_(faults) {}

  // A step other than a repeat; `iteration` is the innermost repeat's.
  nlohmann::ordered_json Take(const Step &step, uint64_t iteration);

  // The bytes a configuration-table entry points to, kept for the run.
  void *KeepTable(const std::vector<uint8_t> &data);

 private:
  nlohmann::ordered_json CallDriver(const Step &step, uint64_t iteration);
  bool PrintOnImage(const PrintCall &print);
  nlohmann::ordered_json ChangeBoard(const Step &step);

  sim::Testbed &bed_;
  std::shared_ptr<sim::PciHost> pci_;
  ArmedFaults &faults_;
  std::deque<std::vector<uint8_t>> tables_;
};

// The JSON of an armed fault, as steps and the report show it.
nlohmann::ordered_json FaultJson(const sim::Fault &fault);

}  // namespace errlogsim
