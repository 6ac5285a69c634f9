// The one place where the instructions of a running image that reach past
// the simulated machine are decided on and performed on it: port I/O on the
// same I/O bus the host build uses, cli and sti on the simulated CPU's
// interrupt flag (an sti that sets it is an interrupt window, as in
// sim::Cpu), pushfq and popfq against that flag, cpuid from the simulated
// CPU, int3 as its breakpoint, and byte moves to and from the MMIO bus.
// Every port and MMIO access is followed by an interrupt window, as in the
// host side of the seam (Sim/HostCpu.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Sim/Image/CpuState.h"
#include "Sim/Image/Decoder.h"

namespace sim {
class Machine;
}

namespace sim::image {

// Whether the instruction at `code` (`available` bytes readable) must be
// taken off the processor before it runs: it does not fault in a user
// process but would show or change the host's state rather than the
// simulated machine's (pushf, popf, cpuid, rdtsc, rdtscp, xgetbv), or would
// leave the process's control (syscall, sysenter, int n, int1, iret, far
// returns). Decides on the opcode bytes alone; safe in a signal handler.
bool MustNotRunNatively(const uint8_t *code, size_t available);

// Whether the instruction at `code` is a string instruction with a rep
// prefix (movs, cmps, stos, lods, scas): single-stepped, it traps after
// each repetition with RIP still at itself, and only its last trap ends the
// instruction. Safe in a signal handler.
bool RepeatsInPlace(const uint8_t *code, size_t available);

// Performs `instruction`, which starts at state.rip, on `machine` and
// advances RIP past it; `mmioAddress` is the address of the data access
// that faulted, when the machine's MMIO bus claims it. nullopt when done,
// otherwise why it cannot be emulated (the state is then as it was).
std::optional<std::string> Emulate(const Instruction &instruction, std::optional<uint64_t> mmioAddress, CpuState &state,
                                   Machine &machine);

// What the host side of the seam does in ArchDeadLoopEntered, which does
// nothing on hardware: hands the dead loop's variable (the first argument)
// to the simulated CPU's debugger. Then returns from the call, at its
// first instruction.
void EmulateDeadLoopEntered(CpuState &state, Machine &machine);

}  // namespace sim::image
