// What a debugger of a running image sees of its processor
// (Sim/Image/Processor.h): each instruction before it runs, and the fault
// that is about to end the run. Both are called from inside the emulator,
// synchronously: the image stands still until they return, and the
// processor's registers (ReadRegister) and memory (Peek) are those of that
// instruction.
#pragma once

#include <cstdint>

namespace sim::image {

struct Fault;

class Debugger {
 public:
  virtual ~Debugger() = default;
  // Before the instruction at `rip` runs: an instruction of the image, of a
  // service slot or of a notification function, whatever the processor
  // executes.
  virtual void BeforeInstruction(uint64_t rip) = 0;
  // The run stops with this report once this returns (exit status 1).
  virtual void OnFault(const Fault &fault) = 0;
};

}  // namespace sim::image
