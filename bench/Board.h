// A simulated board for the benchmarks: a Testbed with this build's default
// settings and a fresh driver (the host build's, or a built image once
// UseImage has been called), and what the measurements need of its UARTs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Testbed.h"

namespace bench {

// Long enough for anything left in a FIFO to reach the wire: 17 bytes at
// 9600 baud take 17.7 ms. Virtual time costs nothing.
inline constexpr uint64_t kSettleNs = 2'000'000'000;

// Nothing resets the build settings between scenarios of one process; each
// scenario starts from this build's values.
struct DefaultSettings {
  DefaultSettings();
};

struct Board {
  explicit Board(const sim::MachineConfig &config) : bed(config) {}
  DefaultSettings settings;
  sim::Testbed bed;

  sim::Machine &Machine() { return bed.GetMachine(); }
  uint64_t Now() { return bed.NowNs(); }

  // Lets every byte in flight reach the wire, then returns what each UART
  // sent since the wires were last taken (empty for an absent UART) and
  // forgets it. A UART model catches up with the clock only when looked at.
  std::vector<std::string> TakeWires();
  void Settle() { TakeWires(); }

  // The image entry with a log HOB published; throws unless it succeeds.
  void Start();

  // Both UARTs' last stop bit, or nullopt when either sent nothing.
  std::optional<uint64_t> LastStopBitNs();
};

}  // namespace bench
