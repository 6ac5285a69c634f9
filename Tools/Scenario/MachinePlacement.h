// Where the devices of a described machine sit: two devices that answer the
// same port or address, or a device that runs past the end of its space,
// make a machine no board has. Checked when a scenario is read, so that the
// error names both places.
#pragma once

#include <string>

#include "Sim/Machine/Machine.h"

namespace errlogsim {

// `withPci`: the machine has the PCI host's ports. Throws a ScenarioError
// that names the scenario's device ("machine.uart1") and the one it collides
// with.
void CheckMachinePlacement(const sim::MachineConfig &config, bool withPci);

}  // namespace errlogsim
