// A scenario: the board, the firmware, the HOB list the earlier boot phase
// leaves, and the calls to make once the driver is up. Parsing checks every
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
#include "Sim/Machine/Machine.h"
#include "Sim/Machine/PciHost.h"
#include "Tools/Boards.h"
#include "Tools/JsonReader.h"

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
  std::optional<std::array<uint16_t, 2>> ids;  // vendor, device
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
};

struct PciSetup {
  struct NodeAccess {
    std::string path;
    unsigned node;
    bool extendedEnabled;
  };
  std::vector<NodeAccess> nodes;
  std::vector<PciFunctionSetup> functions;
};

struct HobSetup {
  enum class Kind { ErrorLog, Level, Guid, Raw };
  Kind kind = Kind::Raw;
  std::optional<uint16_t> hobLength;
  ErrorLogBuffer log{};  // ErrorLog
  uint64_t level = 0;    // Level
  EFI_GUID guid{};       // Guid
  uint16_t type = 0;     // Raw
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

// One of AddErrorLog's values: a number, or the innermost repeat's
// iteration (1-based).
struct StepValue {
  uint32_t value = 0;
  bool iteration = false;
};

struct Step {
  enum class Kind { AddErrorLog, SignalErrorLog, AcquireErrorLog, GetDebugMask, SetDebugMask, SetTpl, InjectFault, Repeat };
  Kind kind;
  std::string path;
  std::array<StepValue, 6> values{};  // AddErrorLog
  uint64_t context = 0;               // SignalErrorLog
  bool nullPointer = false;           // AcquireErrorLog, GetDebugMask
  uint64_t mask = 0;                  // SetDebugMask
  EFI_TPL tpl = TPL_APPLICATION;      // SetTpl
  sim::Fault fault;                   // InjectFault
  uint64_t repeat = 0;                // Repeat
  std::vector<Step> body;             // Repeat: the one step repeated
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
  std::optional<HobListSetup> hobList;
  std::vector<Step> steps;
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

// The scenario `run` uses without a file (docs/examples/default.json).
const std::string &DefaultScenarioText();

}  // namespace errlogsim
