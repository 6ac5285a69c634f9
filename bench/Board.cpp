/*
 * Boots the driver on a simulated machine, then reads back what its UARTs sent and when they
 * finished.
 */
#include "bench/Board.h"

#include <algorithm>
#include <stdexcept>

#include "Settings.h"

namespace bench {

DefaultSettings::DefaultSettings() { gBuildSettings = BuildSettings{}; }

// Time advances first so that bytes still being sent can arrive. An empty slot yields an empty
// string, keeping indices equal to slot numbers; clearing leaves only later text for the next
// call.
std::vector<std::string> Board::TakeWires() {
  Machine().GetClock().Advance(kSettleNs);
  std::vector<std::string> wires;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    sim::Uart16550 *uart = Machine().GetUart(slot);
    wires.push_back(uart ? uart->WireText() : std::string());
    if (uart) uart->ClearWire();
  }
  return wires;
}

void Board::Start() {
  bed.PublishLog();
  const EFI_STATUS status = bed.Boot();
  if (status != EFI_SUCCESS) {
    throw std::runtime_error("the driver did not start: status " + std::to_string(status));
  }
  Settle();
}

// The latest end over the UARTs present, or nothing if one has none yet: 500 and 700 give 700.
std::optional<uint64_t> Board::LastStopBitNs() {
  std::optional<uint64_t> last;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    sim::Uart16550 *uart = Machine().GetUart(slot);
    if (uart == nullptr) continue;
    std::optional<uint64_t> end = uart->LastStopBitEndNs();
    if (!end) return std::nullopt;
    last = std::max(last.value_or(0), *end);
  }
  return last;
}

}  // namespace bench
