// Reading a scenario's steps: each step's call and fields, checked against
// the board it runs on, and the limit on the calls one run makes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Tools/Scenario/JsonReader.h"
#include "Tools/Scenario/Step.h"

namespace errlogsim {

// What steps may refer to: the PCI host's ports, the UART slots.
struct StepBoard {
  bool pci = false;
  std::array<bool, 2> uarts{};
};

// The most calls one run makes, nested repeats multiplied out.
inline constexpr uint64_t kMaxStepsRun = 100000;

// The most arguments a DebugPrint or AsciiSPrint step passes, and the most
// slots its format may read: the call passes this many slots, those not
// given as 0.
inline constexpr size_t kMaxPrintArguments = 16;

// The most bytes an AsciiSPrint step's buffer has.
inline constexpr uint64_t kMaxPrintBuffer = 65536;

// The steps of an array ("steps", "stepsBeforeBoot"). `calls` is what the
// steps read before made, and grows by what these make; past kMaxStepsRun
// the step that goes past it is refused.
std::vector<Step> ReadSteps(const JsonNode &node, const StepBoard &board, uint64_t &calls);

// The conversions of a format that read a 64-bit slot, in the order the
// driver's formatter reads them: 'a' (a string's address), 'd' and 'r'
// (numbers). %% and an unknown conversion read none.
std::string FormatConversions(const std::string &format);

}  // namespace errlogsim
