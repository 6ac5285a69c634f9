// The PCI part of a scenario's machine: its functions (bridges, UARTs, BARs,
// power management, raw configuration bytes), the configuration access
// nodes and the address register, as PciSetup (Tools/Scenario/Scenario.h).
#pragma once

#include "Tools/Scenario/JsonReader.h"
#include "Tools/Scenario/Scenario.h"

namespace errlogsim {

// Refuses, naming the field, a layout the topology cannot be built from.
PciSetup ReadPci(JsonObject pci);

}  // namespace errlogsim
