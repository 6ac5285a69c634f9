// The host side of the machine seam: every processor access the driver
// makes goes to the current simulated machine.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "Arch.h"
#include "Sim/Machine/Machine.h"

namespace sim {

namespace {

Machine *current = nullptr;

}  // namespace

Machine *Machine::Current() { return current; }

void Machine::SetCurrent(Machine *machine) { current = machine; }

}  // namespace sim

namespace {

sim::Machine &Current(const char *function) {
  sim::Machine *machine = sim::Machine::Current();
  if (machine == nullptr) {
    std::fprintf(stderr,
                 "%s: no simulated machine is current; a test must create a sim::Machine and make it "
                 "current (sim::CurrentMachine) before the driver touches hardware\n",
                 function);
    std::abort();
  }
  return *machine;
}

// A port or MMIO access, then the interrupt window after it: the access
// moved the virtual clock, which may have reached the timer's deadline.
template <typename Access>
auto BusAccess(const char *function, Access access) {
  sim::Machine &machine = Current(function);
  if constexpr (std::is_void_v<decltype(access(machine))>) {
    access(machine);
    machine.GetCpu().InterruptWindow();
  } else {
    auto value = access(machine);
    machine.GetCpu().InterruptWindow();
    return value;
  }
}

}  // namespace

UINT8 ArchIoRead8(UINT16 Port) {
  return BusAccess(__func__, [&](sim::Machine &m) { return static_cast<UINT8>(m.GetIoBus().Read(Port, 1)); });
}

UINT16 ArchIoRead16(UINT16 Port) {
  return BusAccess(__func__, [&](sim::Machine &m) { return static_cast<UINT16>(m.GetIoBus().Read(Port, 2)); });
}

UINT32 ArchIoRead32(UINT16 Port) {
  return BusAccess(__func__, [&](sim::Machine &m) { return m.GetIoBus().Read(Port, 4); });
}

void ArchIoWrite8(UINT16 Port, UINT8 Value) {
  BusAccess(__func__, [&](sim::Machine &m) { m.GetIoBus().Write(Port, 1, Value); });
}

void ArchIoWrite16(UINT16 Port, UINT16 Value) {
  BusAccess(__func__, [&](sim::Machine &m) { m.GetIoBus().Write(Port, 2, Value); });
}

void ArchIoWrite32(UINT16 Port, UINT32 Value) {
  BusAccess(__func__, [&](sim::Machine &m) { m.GetIoBus().Write(Port, 4, Value); });
}

UINT8 ArchMmioRead8(UINTN Address) {
  return BusAccess(__func__, [&](sim::Machine &m) { return m.GetMmioBus().Read8(Address); });
}

void ArchMmioWrite8(UINTN Address, UINT8 Value) {
  BusAccess(__func__, [&](sim::Machine &m) { m.GetMmioBus().Write8(Address, Value); });
}

void ArchCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  Current(__func__).GetCpu().Cpuid(Leaf, Eax, Ebx, Ecx, Edx);
}

// cli and sti: sti with the flag clear is an interrupt window (sim::Cpu).
BOOLEAN ArchGetInterruptState(void) { return Current(__func__).GetCpu().InterruptsEnabled() ? TRUE : FALSE; }

void ArchDisableInterrupts(void) { Current(__func__).GetCpu().SetInterruptsEnabled(false); }

void ArchEnableInterrupts(void) { Current(__func__).GetCpu().SetInterruptsEnabled(true); }

void ArchBreakpoint(void) { Current(__func__).GetCpu().Breakpoint(); }

void ArchDeadLoopEntered(volatile UINT64 *Variable) { Current(__func__).GetCpu().DeadLoopEntered(Variable); }
