// A scenario: the board, the firmware, the HOB list the earlier boot phase
// leaves, and the steps to take before the driver starts and once it is up. Parsing checks every
// field, so that running it needs no further checks of the document.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ErrorLogProtocol.h"
#include "Settings.h"
#include "Sim/Firmware/Firmware.h"
#include "Sim/Firmware/HobListBuilder.h"
#include "Sim/Image/Processor.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Machine/PciHost.h"
#include "Tools/Scenario/Boards.h"
#include "Tools/Scenario/JsonReader.h"
#include "Tools/Scenario/Step.h"

namespace errlogsim {

struct PciBarSetup {
  unsigned index;
  sim::PciBar bar;
};

struct PciFunctionSetup {
  std::string path;
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  bool bridge = false;
  std::optional<std::array<uint16_t, 2>> ids;        // vendor, device
  std::optional<std::array<uint8_t, 3>> busNumbers;  // primary, secondary, subordinate
  struct IoWindow {
    uint32_t base, limit;
    bool addressing32;
  };
  std::optional<IoWindow> ioWindow;
  struct MemoryWindow {
    uint32_t base, limit;
  };
  std::optional<MemoryWindow> memoryWindow;
  std::vector<PciBarSetup> bars;
  struct PmCap {
    uint8_t offset, powerState;
  };
  std::optional<PmCap> pm;
  struct RawWrite {
    uint16_t offset;
    unsigned width;
    uint32_t value;
  };
  std::vector<RawWrite> config;
  // A 16550 behind BAR 0 (an I/O BAR with an address): it answers at that
  // address while the access reaches the function (PciFunction::ReachesIo).
  bool uart = false;
};

struct PciSetup {
  struct NodeAccess {
    std::string path;
    unsigned node;
    bool extendedEnabled;
  };
  std::vector<NodeAccess> nodes;
  std::vector<PciFunctionSetup> functions;
  // CONFIG_ADDRESS as the firmware left it; 0 otherwise, as at power-on.
  uint32_t configAddress = 0;
};

struct HobSetup {
  enum class Kind { ErrorLog, Level, Guid, Raw };
  Kind kind = Kind::Raw;
  std::optional<uint16_t> hobLength;
  uint32_t reserved = 0;      // the header's Reserved field
  ErrorLogBuffer log{};       // ErrorLog
  uint64_t level = 0;         // Level
  EFI_GUID guid{};            // Guid
  uint16_t type = 0;          // Raw
  std::vector<uint8_t> data;  // Guid, Raw
};

struct HobListSetup {
  bool handoff = true;
  bool end = true;
  std::vector<HobSetup> hobs;
};

struct VariableSetup {
  std::u16string name;
  EFI_GUID guid;
  std::vector<uint8_t> data;
  uint32_t attributes;
};

// An entry of the system table's configuration table besides the HOB
// list's: a GUID and the bytes of the table it points to.
struct ConfigurationTableSetup {
  EFI_GUID guid;
  std::vector<uint8_t> data;
};

// What a call into a built image may take before the run stops (run
// --image): instructions, and simulated time.
struct ImageBudget {
  uint64_t instructions = sim::image::Processor::kDefaultInstructionBudget;
  uint64_t simulatedNs = sim::image::Processor::kDefaultTimeBudgetNs;
};

struct Scenario {
  std::string origin;  // file name, or "(built-in default)"
  std::string description;
  std::optional<BoardText> board;  // its values are in `settings`
  BuildSettings settings{};
  sim::MachineConfig machine = {};
  std::optional<PciSetup> pci;
  EFI_TPL tpl = TPL_APPLICATION;
  std::optional<uint32_t> uefiRevision;
  std::vector<VariableSetup> variables;
  std::vector<sim::Fault> faults;
  std::vector<ConfigurationTableSetup> configurationTable;  // after the HOB list's entry
  std::optional<HobListSetup> hobList;
  std::vector<Step> stepsBeforeBoot;  // before the image entry, the constructors included
  std::vector<Step> steps;
  ImageBudget imageBudget;
};

// Throws ScenarioError naming the field. Fields left out keep the base
// board's values: sim::DefaultMachineConfig(), this build's settings, the
// firmware starting at TPL_APPLICATION, and a HOB list holding an empty log.
// A "board" is looked up in `boards`; its values replace this build's, and
// the scenario's "settings" replace those.
Scenario ParseScenario(const std::string &text, const std::string &origin,
                       const BoardCatalogue &boards = BoardCatalogue());

// Adds the functions to `host`; throws ScenarioError naming the function the
// topology builder refused.
void BuildPciTopology(const PciSetup &setup, sim::PciHost &host);

// The HOB list a scenario describes, to be built (`setup.end`: with an end
// HOB) and published.
sim::HobListBuilder MakeHobList(const HobListSetup &setup);

// The scenario `run` uses without a file (docs/examples/default.json).
const std::string &DefaultScenarioText();

}  // namespace errlogsim
