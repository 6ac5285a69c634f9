#include "Tools/Scenario/MachinePlacement.h"

#include <cstdint>
#include <vector>

#include "Sim/Machine/Cmos.h"
#include "Sim/Machine/DebugPort.h"
#include "Sim/Machine/SuperIo.h"
#include "Sim/Machine/Uart16550.h"
#include "Tools/Report/Names.h"
#include "Tools/Scenario/JsonReader.h"

namespace errlogsim {

namespace {

struct Placed {
  std::string where;  // a scenario field, or the fixed device's name
  std::string what;   // "ports" or "registers"
  uint64_t first;
  uint64_t last;  // inclusive
  bool fromScenario;
};

std::string Range(const Placed &p) { return p.what + " " + Hex(p.first) + "-" + Hex(p.last); }

void Place(std::vector<Placed> &placed, Placed next) {
  for (const Placed &earlier : placed) {
    if (next.first <= earlier.last && earlier.first <= next.last) {
      const Placed &named = next.fromScenario ? next : earlier;
      const Placed &other = next.fromScenario ? earlier : next;
      throw ScenarioError(named.where, Range(named) + " overlap " + other.where + "'s " + Range(other));
    }
  }
  placed.push_back(std::move(next));
}

}  // namespace

void CheckMachinePlacement(const sim::MachineConfig &config, bool withPci) {
  std::vector<Placed> ports;
  std::vector<Placed> memory;
  if (config.superIo.present) {
    ports.push_back({"the Super I/O", "ports", sim::SuperIo::kIndexPort,
                     sim::SuperIo::kIndexPort + sim::SuperIo::kPortCount - 1u, false});
  }
  ports.push_back(
      {"the CMOS", "ports", sim::Cmos::kIndexPort, sim::Cmos::kIndexPort + sim::Cmos::kPortCount - 1u, false});
  ports.push_back({"the debug port", "ports", sim::DebugPort::kPort, sim::DebugPort::kPort, false});
  if (withPci) {
    ports.push_back({"the PCI host", "ports", sim::Machine::kPciConfigPort,
                     sim::Machine::kPciConfigPort + sim::Machine::kPciConfigPortCount - 1u, false});
  }
  const sim::UartConfig *uarts[] = {&config.uart0, &config.uart1};
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    const sim::UartConfig &uart = *uarts[slot];
    if (!uart.present) continue;
    const std::string where = "machine.uart" + std::to_string(slot);
    const uint64_t span = uint64_t{sim::uart::kRegisterCount} * uart.stride;
    if (uart.memoryMapped) {
      if (uart.mmioBase + (span - 1) < uart.mmioBase) {
        throw ScenarioError(where, "the UART's registers at " + Hex(uart.mmioBase) + " with stride " +
                                       std::to_string(uart.stride) + " run past the end of the address space");
      }
      Place(memory, {where, "registers", uart.mmioBase, uart.mmioBase + span - 1, true});
    } else {
      const uint64_t base = uart.portBase != 0 ? uart.portBase : sim::Machine::kLegacyUartBase[slot];
      if (base + span > 0x10000) {
        throw ScenarioError(where, "the UART's registers at " + Hex(base) + " with stride " +
                                       std::to_string(uart.stride) + " do not fit in the I/O space");
      }
      Place(ports, {where, "ports", base, base + span - 1, true});
    }
  }
}

}  // namespace errlogsim
