// The processor a built image runs on: an x86-64 emulator (Debian's
// libunicorn-dev) that sees only the firmware's memory (Sim/Firmware/
// GuestMemory.h), mapped at the same addresses, with the access each part
// is given (Protect). Nothing of the tool's own memory, stack or registers
// is within its reach: a fetch, read or write anywhere else stops the run.
//
// What the image's instructions do past its memory is performed on the
// simulated machine, as the host side of the seam does it (Sim/Seam/HostCpu.cpp):
// in and out on the I/O bus, a byte access to a page of the MMIO bus on that
// bus (each followed by an interrupt window), cpuid by the simulated CPU,
// int3 as its breakpoint. The emulated interrupt flag is the simulated
// CPU's: cli, sti and popf run on the emulator and the simulated flag
// follows before anything else can see it (an sti or popf ends the
// emulator's block, so a window it opens comes before the next
// instruction); what the firmware does to the flag the image sees from its
// next instruction. Instructions no DXE driver executes are refused when
// their block is first met, before any of it runs.
//
// Calls. Call enters the image as the Microsoft x64 convention does, on a
// stack of the image's own (or, nested in a service or an interrupt window,
// below the stack pointer of the code that was interrupted), and takes it
// back at a return address of its own; the image's calls of the firmware go
// to the service slots (ServiceAddress), which the Hooks serve. A call must
// return with RSP and the callee-saved registers as they were and within
// the budget of instructions and simulated time, or the run stops.
//
// Instructions are counted per block of the emulator, each block's count
// decoded once; a rep-prefixed string instruction, which the emulator runs
// again as a block of its own for each repetition, counts once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sim/Image/CpuState.h"
#include "Sim/Image/Debugger.h"
#include "Sim/Image/Decoder.h"

struct uc_struct;
struct uc_context;

namespace sim {
class GuestMemory;
class Machine;
}  // namespace sim

namespace sim::image {

// What stops a run: the report's problem, and where the image was. The
// process then ends with kFaultExitStatus (Sim/Image/ImageRun.h).
inline constexpr int kFaultExitStatus = 1;
struct Fault {
  std::string problem;
  uint64_t address = 0;  // of the instruction, or where execution was sent
  CpuState state{};
};

class Processor {
 public:
  enum class Access : uint8_t { None, Read, ReadWrite, ReadExecute };

  struct Hooks {
    // The image called service slot `slot`; its arguments are Argument(i),
    // its result goes to SetResult.
    std::function<void(size_t slot)> service;
    // Ends the run with a report; never returns.
    std::function<void(const Fault &fault)> stop;
    // Whether the instruction at `rip` is the seam's MMIO access, which
    // reaches the MMIO bus wherever it points, as in the host build.
    std::function<bool(uint64_t rip)> mmioSeam;
  };

  static constexpr size_t kServiceSlots = 128;
  static constexpr uint64_t kDefaultInstructionBudget = 1'000'000'000;
  static constexpr uint64_t kDefaultTimeBudgetNs = 60'000'000'000;  // 60 s of simulated time

  // nullptr with `error` set when the emulator cannot be set up.
  static std::unique_ptr<Processor> Create(Machine &machine, GuestMemory &memory, Hooks hooks, std::string *error);
  ~Processor();
  Processor(const Processor &) = delete;
  Processor &operator=(const Processor &) = delete;

  // Starts again on the firmware's memory reset (GuestMemory::Reset) and
  // handed out anew in the order it was the first time, with the image
  // loaded again where it was: the service page and the stack are allocated
  // again in their places and the registers are those of a new processor,
  // while the translated code, the decoded blocks, the protections and the
  // observers stay, valid for the same bytes in the same places. false with
  // `error` set when the memory came out elsewhere.
  bool Restart(std::string *error);

  // Pages of the firmware's memory; the rest of it is readable and
  // writable, never executable.
  void Protect(uint64_t start, uint64_t size, Access access);
  // The cli and sti of code the image runs, each performed on the
  // simulated CPU as it executes, as the host side of the seam does: every
  // write of the flag, not only its changes, is the CPU's.
  void WatchInterruptFlagWrites(uint64_t start, uint64_t size);
  bool Readable(uint64_t address, uint64_t size) const { return Allows(address, size, false); }
  bool Writable(uint64_t address, uint64_t size) const { return Allows(address, size, true); }

  uint64_t ServiceAddress(size_t slot) const;

  // Calls `function` and returns RAX; `name` names it in reports.
  uint64_t Call(uint64_t function, std::span<const uint64_t> arguments, const std::string &name);
  // Inside a service: its arguments (0-3 in registers, then the stack) and
  // its result.
  uint64_t Argument(unsigned index);
  void SetResult(uint64_t value);
  CpuState State() const;
  // Inside a service: the image's instruction that called it.
  uint64_t ServiceCaller() const { return serviceCaller_; }

  uint64_t Instructions() const { return instructions_; }
  // Wall-clock time spent in calls from the host, for benchmarks.
  double CallSeconds() const { return callSeconds_; }
  // Per call from the host, nested calls included.
  void SetBudget(uint64_t instructions, uint64_t simulatedNs) {
    instructionBudget_ = instructions;
    timeBudgetNs_ = simulatedNs;
  }
  // `action` runs each time execution arrives at `address` (a block starts
  // there: a call of or a jump to a function's entry), before it runs.
  void OnArrival(uint64_t address, std::function<void()> action);
  void ClearArrivals() { arrivals_.clear(); }
  // `observer` sees each block of the image's code as it is about to run:
  // its address and its size in bytes (coverage, fuzzing feedback).
  void ObserveBlocks(std::function<void(uint64_t address, uint32_t size)> observer) {
    blockObserver_ = std::move(observer);
  }
  // While a debugger is set it sees every instruction before it runs; a run
  // without one has no hook on each instruction. nullptr takes it off.
  void SetDebugger(Debugger *debugger);
  Debugger *AttachedDebugger() const { return debugger_; }
  // For a debugger: a register by Unicorn's id (unicorn/x86.h), as wide as
  // the emulator keeps it; false for one it does not take.
  bool ReadRegister(int id, void *value) const;
  bool WriteRegister(int id, const void *value);
  // For a debugger: bytes of the firmware's memory, as the image may read
  // (Readable) or write (Writable) them; false, touching nothing, elsewhere.
  bool Peek(uint64_t address, void *bytes, size_t size) const;
  bool Poke(uint64_t address, const void *bytes, size_t size);

  struct Impl;

 private:
  Processor(Machine &machine, GuestMemory &memory, Hooks hooks) : machine_(machine), memory_(memory), hooks_(hooks) {}
  bool Allows(uint64_t address, uint64_t size, bool write) const;
  bool AllocateOwnMemory(std::string *error);
  struct Protection;
  void MapPiece(Protection &piece);
  void MapAll();
  // Maps the piece of the firmware's memory holding `address` if it is
  // not yet; false when it is mapped already or not the firmware's.
  bool MapOnDemand(uint64_t address);
  [[noreturn]] void Stop(const std::string &problem, uint64_t address);

  // The firmware's memory as the emulator maps it: pieces that cover it,
  // each of one access, by address. Changing a piece's access maps it again
  // whole (the emulator's own splitting of a mapped region copies it).
  struct Protection {
    uint64_t start, end;
    Access access;
    bool mapped = false;
  };
  bool mapped_ = false;
  struct Arrival {
    uint64_t address;
    std::function<void()> action;
  };

  Machine &machine_;
  GuestMemory &memory_;
  Hooks hooks_;
  uc_struct *uc_ = nullptr;
  uc_context *initial_ = nullptr;  // the registers before the first call
  Decoder decoder_;
  std::vector<Protection> pieces_;
  // The MMIO pages mapped so far, each with what its callbacks are handed.
  std::vector<std::unique_ptr<std::pair<Processor *, uint64_t>>> mmioContexts_;
  std::unordered_map<uint64_t, BlockFacts> blocks_;
  std::vector<Arrival> arrivals_;
  std::function<void(uint64_t, uint32_t)> blockObserver_;
  Debugger *debugger_ = nullptr;
  size_t debuggerHook_ = 0;  // the emulator's handle of the hook on each instruction
  uint64_t services_ = 0;    // the service page: the slots, then the return address
  uint64_t returnAddress_ = 0;
  uint64_t stackTop_ = 0;
  unsigned depth_ = 0;
  std::string callName_;
  uint64_t instructions_ = 0;
  double callSeconds_ = 0;
  uint64_t callStartInstructions_ = 0;
  uint64_t callStartNs_ = 0;
  uint64_t instructionBudget_ = kDefaultInstructionBudget;
  uint64_t timeBudgetNs_ = kDefaultTimeBudgetNs;
  uint64_t lastInstruction_ = 0;  // the last instruction of the block run before
  uint64_t blockAt_ = 0;          // the block running
  uint64_t serviceCaller_ = 0;
  bool flagMayChange_ = false;  // the block running has cli, sti or popf
};

}  // namespace sim::image
