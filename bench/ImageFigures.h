// The shipped image's own costs: a built ErrorLogDxe.efi (with the link map
// beside it, ErrorLogDxe.map) loaded into the simulator on
// sim::DefaultMachineConfig() (Sim/Image/ImageRun.h), every instruction it
// executes counted exactly. Each measured call is checked for doing what it
// should, so that no figure comes from a call that misbehaved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// The formatter: a message that is filtered must not get that far.
inline constexpr char kImageFormatter[] = "AsciiVSPrint";
// Bounds on the image's instructions, held by the tests.
inline constexpr uint64_t kFilteredMessageBound = 16;
inline constexpr uint64_t kAppendBound = 100;
inline constexpr uint64_t kFullDrainBound = 2700;
inline constexpr size_t kImageWriteLength = 255;

struct ImageCall {
  uint64_t instructions = 0;  // the image's, from the call to its return
  uint64_t portAccesses = 0;
  uint64_t formatterCalls = 0;  // arrivals at kImageFormatter
  // What the call did wrong; empty when it did what it should.
  std::vector<std::string> problems;
};

struct ImageFigures {
  ImageCall startup;   // the entry, as Testbed::Boot calls it, a log HOB published
  ImageCall filtered;  // DebugPrint(DEBUG_ERROR, ...) with the level set to DEBUG_INFO
  ImageCall passing;   // the same message with the level back at DEBUG_ERROR
  ImageCall append;    // AddErrorLog through the protocol, into the empty log
  ImageCall drain;     // AcquireErrorLog of a log holding 128 unread entries
  ImageCall write;     // SerialPortWrite of kImageWriteLength characters
};

// nullopt with `error` set when the image or its map cannot be read or the
// image cannot be loaded or started.
std::optional<ImageFigures> MeasureImage(const std::string &imagePath, std::string *error);

// The figures as a Markdown section; false when a figure could not be taken
// or a call did not do what it should (said on stderr).
bool PrintImageFigures(std::ostream &out, const std::string &imagePath);

}  // namespace bench
